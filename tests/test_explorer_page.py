"""The explorer's page in the system's headless Chromium: it answers as the player types, at each
width, and a page of another origin cannot drive it."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "the risk explorer is a tool of the developer's POSIX machine: it solves in forked processes "
        "and its page needs Chromium",
        allow_module_level=True,
    )

import json
import threading
import time

import Tarvolen
import tarvolen_odds
from explorer_support import (
    ATTACK_PAGE,
    CHROMIUM,
    GOOD,
    LATE_FIGURES,
    LATE_USE,
    SCREENSHOTS,
    body,
    body_of_use,
    cents_of,
    live,
    losses_and_ahead,
    needs_chromium,
    percent,
    shown,
    still_serving,
    type_settings,
    use_request,
)

from tarvolen_tools import contract, pace
from tarvolen_tools import words as strategy_words
from tarvolen_tools.explorer import figures as ef
from tarvolen_tools.explorer import hardening

# Each starts a headless Chromium, the heaviest process of the suite: one at a time.
pytestmark = pytest.mark.xdist_group("browser")


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
@needs_chromium
def test_the_page_answers_as_the_player_types(explorer, settings_dir, browser_page, mode):
    page = browser_page
    settings = {
        "base_unit": 1,
        "balance": 1000,
        "goal": 100,
        "loss_limit": 500,
        "table_limit": 25,
        "sessions": 10,
        "mode": mode,
    }
    args = [settings[k] for k in ("base_unit", "balance", "goal", "loss_limit")]
    d = tarvolen_odds.live_distribution(*args, mode=mode, table_limit=25, spins=False)
    lose_most, _, ahead_n = losses_and_ahead(d["final_balance"], 1, 1000, 500, 10)

    shown(page, "f_reach_goal", live(GOOD)["probability"])  # the defaults, Standard play
    type_settings(page, settings)
    shown(page, "f_reach_goal", d["probability"])
    assert page.text_content("#f_reach_goal") == percent(d["probability"])
    assert page.text_content("#f_title") == f"The live session, {mode} play"
    for word, element in (("Won", "f_won"), ("Lost", "f_lost"), ("Table Limit", "f_table_limit"), ("Tied", "f_tied")):
        shown(page, element, d["outcomes"][word])
    shown(page, "f_expected_profit", d["expected_profit"])
    shown(page, "f_expected_spins", d["expected_spins"])
    shown(page, "f_limit_chance", d["limit_probability"])
    # The table-limit stops in the close's words: at this limit one target's share of the
    # next stake is always within it, so they close "Tied", as the outcome card says.
    shown(page, "f_limit_words", d["limit_tied_probability"])
    assert d["limit_tied_probability"] == d["limit_probability"] > 0
    assert page.text_content("#f_limit_words").startswith(
        f'the close names these "Tied" {percent(d["limit_probability"])} and "Table Limit" 0.0000 %'
    )
    assert float(page.get_attribute("#f_lose_most", "data-value")) == pytest.approx(lose_most, abs=1e-12)
    assert float(page.get_attribute("#f_ahead_n", "data-value")) == pytest.approx(ahead_n, abs=1e-12)
    assert page.text_content("#f_lose_most_label") == "Chance of losing 400 or more"
    # Beside it, the simulated session's chance, named as what the host's estimate measures.
    shown(page, "f_simulated", tarvolen_odds.exact(*args)["probability"])
    assert "what the host's estimate (10000 simulated sessions) measures" in page.text_content("#figures")

    # The map of that mode, with the choice marked on its own cell.
    page.wait_for_selector("#map_chosen[data-goal='100'][data-loss-limit='500']", timeout=30000)
    page.wait_for_function("() => !document.querySelector('#map .cell:not([data-chance])')", timeout=30000)
    chosen = page.locator("#map .cell[data-goal='100'][data-loss-limit='500']")
    assert float(chosen.get_attribute("data-chance")) == pytest.approx(d["probability"], abs=1e-12)
    # The chips, each solved as the base unit; 25 would start above the table limit.
    page.wait_for_function("() => document.querySelectorAll('.chip-row .pct[data-value]').length === 5", timeout=60000)
    assert float(page.get_attribute(".chip-row[data-chip='5'] .pct", "data-value")) == pytest.approx(
        tarvolen_odds.live(5, 1000, 100, 500, mode=mode, table_limit=25)["probability"], abs=1e-12
    )
    assert "above the table limit" in page.text_content(".chip-row[data-chip='25']")
    assert page.locator("#chips thead th").count() == 4

    # The time at the table follows the wait typed, from the same solve; a wait past the
    # bound says the longest the session may use.
    no_wait = pace.of_live(d, 0)
    shown(page, "f_time", no_wait.seconds)
    page.fill("#wait", "2")
    shown(page, "f_time", pace.of_live(d, 2).seconds)
    assert page.text_content("#f_time_words") == "expected " + pace.words(pace.of_live(d, 2))
    longest = pace.longest_wait(d["expected_spins"], d["expected_bets_at_high"])
    page.fill("#wait", str(longest + 1))
    page.wait_for_function("() => document.getElementById('f_time').textContent === 'over a day'")
    assert page.text_content("#f_time_words").endswith(f"give a wait of at most {longest}")

    # Use these settings: the mode whose figures are shown is the one written.
    page.click("#option_group label:has(input[value=Columns])")
    page.fill("#wait", "2")
    page.click("#use")
    page.wait_for_selector("#saved.ok")
    data = Tarvolen.read_data_from_file(str(settings_dir / contract.SETTINGS_FILE))
    assert Tarvolen.process_data(data) == ("Columns", "2", mode)
    assert (data["base_unit"], data["initial_balance"], data["goal"], data["max_loss"], data["table_limit"]) == (
        1,
        1000,
        100,
        500,
        25,
    )

    # A refused setting: no figure of the old one stays on any card, the saved note goes,
    # and "Use these settings" writes nothing.
    page.fill("#base_unit", "1.005")
    page.wait_for_selector("#message:not([hidden])")
    assert "The base unit 1.005 is not in whole cents" in page.text_content("#message")
    page.wait_for_function(
        """() => !document.querySelector('#figures [data-value]') && !document.querySelector('#map .cell')
                 && !document.querySelector('#chip_rows [data-value]')"""
    )
    assert "saved" not in page.text_content("#saved").lower()
    assert page.is_disabled("#use")
    for status in ("#figures_status", "#map_status", "#chips_status"):
        assert "refused" in page.text_content(status)
    assert page.text_content("#f_lose_most_label") == "Chance of losing most of the limit"  # no old amount
    page.evaluate("() => explorer.request('figures', JSON.stringify({base_unit: 1, bogus: 2}))")
    page.wait_for_function("() => document.getElementById('message').textContent.includes(\"unknown setting 'bogus'\")")
    # The refusal goes as soon as the field changes, not when the next answer comes (the
    # figures' answers are held back here, as a long solve holds them).
    page.evaluate(LATE_FIGURES)
    page.fill("#base_unit", "1")
    assert page.is_hidden("#message") and page.get_attribute("#f_reach_goal", "data-value") is None
    shown(page, "f_reach_goal", d["probability"])

    # A change of mode is a change of setting: the other mode's figures, never these.
    other = "Standard" if mode == "Conservative" else "Conservative"
    page.select_option("#mode", other)
    shown(page, "f_reach_goal", live(settings, mode=other)["probability"])
    page.click("#use")
    page.wait_for_selector("#saved.ok")
    assert Tarvolen.process_data(Tarvolen.read_data_from_file(str(settings_dir / contract.SETTINGS_FILE)))[2] == other


@pytest.mark.parametrize("field, value", [("goal", "25"), ("mode", "Conservative"), ("wait", "4")])
@needs_chromium
def test_a_save_answered_after_the_fields_changed_shows_no_saved_note(browser_page, settings_dir, field, value):
    page = browser_page
    shown(page, "f_reach_goal", live(GOOD)["probability"])
    page.evaluate(LATE_USE)
    with page.expect_response("**/api/use"):
        page.click("#use")
        page.wait_for_timeout(50)
        if field == "mode":
            page.select_option("#mode", value)
        else:
            page.fill(f"#{field}", value)
    page.wait_for_timeout(1300)
    assert "saved" not in page.text_content("#saved").lower()
    saved = json.loads((settings_dir / contract.SETTINGS_FILE).read_text())
    assert (saved["goal"], saved["mode"], saved["wait"]) == (20, "Standard", "")


@needs_chromium
def test_a_not_saved_note_goes_once_a_field_changes(browser_page, settings_dir):
    page = browser_page
    shown(page, "f_reach_goal", live(GOOD)["probability"])
    settings_dir.parent.mkdir(parents=True)
    settings_dir.write_text("a file where the settings folder should be")
    page.click("#use")
    page.wait_for_selector("#saved.bad")
    assert page.text_content("#saved").startswith("Not saved: the settings file could not be written")
    page.fill("#goal", "25")
    page.wait_for_function("() => !document.getElementById('saved').textContent.includes('Not saved')")


@needs_chromium
def test_the_ranking_switch_moves_the_marked_best(browser_page):
    page = browser_page
    # Base unit 1, goal 20, loss limit 50, table limit 8: chip 0.1 has the best chance, 2
    # the best expected profit (5 is not played: its first stake is above the limit).
    shown(page, "f_reach_goal", live(GOOD)["probability"])
    type_settings(page, {"table_limit": 8})
    page.wait_for_selector(".chip-row.best", timeout=60000)
    assert page.get_attribute(".chip-row.best", "data-chip") == "0.1"
    page.wait_for_selector("#map_best", timeout=30000)
    m = [c for c in ef.chance_map(cents_of(body(table_limit=8)))["cells"]]
    best_chance = max(m, key=lambda c: (c["chance"], c["goal"], -c["loss_limit"]))
    best_profit = max(m, key=lambda c: (c["expected_profit"], c["goal"], -c["loss_limit"]))
    assert (page.get_attribute("#map_best", "data-goal"), page.get_attribute("#map_best", "data-loss-limit")) == (
        f"{best_chance['goal']:g}",
        f"{best_chance['loss_limit']:g}",
    )
    page.check("#rank_profit")
    assert page.get_attribute(".chip-row.best", "data-chip") == "2"
    assert (page.get_attribute("#map_best", "data-goal"), page.get_attribute("#map_best", "data-loss-limit")) == (
        f"{best_profit['goal']:g}",
        f"{best_profit['loss_limit']:g}",
    )
    assert page.text_content("#map_title") == "Expected profit by goal and loss limit"
    page.check("#rank_chance")
    assert page.get_attribute(".chip-row.best", "data-chip") == "0.1"


@pytest.mark.parametrize("width, height", [(1400, 900), (1024, 768), (420, 800)])
@needs_chromium
def test_the_page_at_each_width(browser_page, width, height):
    page = browser_page
    page.set_viewport_size({"width": width, "height": height})
    shown(page, "f_reach_goal", live(GOOD)["probability"])
    page.wait_for_function("() => !document.querySelector('#map .cell:not([data-chance])')", timeout=30000)
    page.wait_for_selector("#chips_pick[data-chip]", timeout=120000)
    words = page.locator("#words p")
    title, paragraphs = strategy_words.title_and_paragraphs()
    assert page.text_content("#words_title") == title and words.count() == len(paragraphs)
    page.wait_for_timeout(300)  # the last redraws settle
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(SCREENSHOTS / f"explorer_{width}.png"), full_page=True)
    # While the player types, the settings and the headline figure are both in view
    # (at 1024 x 768 and wider); at any width no two boxes of the page overlap.
    if width >= 1024:
        page.focus("#goal")
        for element in ("#goal", "#table_limit", "#f_reach_goal", "#f_won"):
            box = page.locator(element).bounding_box()
            assert box["y"] >= 0 and box["y"] + box["height"] <= height, element
    overlaps = page.evaluate(
        """() => {
            const boxes = [...document.querySelectorAll('.card, .field, .figure, .chip-row, .top > *')]
                .map((el) => [el, el.getBoundingClientRect()]);
            const out = [];
            for (const [a, ra] of boxes) for (const [b, rb] of boxes) {
                if (a === b || a.contains(b) || b.contains(a)) continue;
                const x = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
                const y = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
                if (x > 1 && y > 1) out.push(`${a.id || a.className} / ${b.id || b.className}`);
            }
            return out;
        }"""
    )
    assert overlaps == []
    assert page.evaluate("() => document.documentElement.scrollWidth") <= width


@needs_chromium
def test_a_page_of_another_origin_cannot_write_the_settings_file(explorer, settings_dir):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    from playwright import sync_api

    settings = json.dumps(body_of_use())
    smuggled = use_request(explorer).decode()
    smuggled = smuggled.replace(f"{hardening.TOKEN_HEADER}: {explorer.token}\r\n", "")  # another page has no token
    page_text = ATTACK_PAGE.format(port=explorer.port, smuggled=json.dumps(smuggled), settings=json.dumps(settings))

    class Elsewhere(BaseHTTPRequestHandler):
        def do_GET(self):
            data = page_text.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    elsewhere = ThreadingHTTPServer(("127.0.0.1", 0), Elsewhere)
    threading.Thread(target=elsewhere.serve_forever, daemon=True).start()
    try:
        with sync_api.sync_playwright() as p:
            browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=["--no-sandbox"])
            page = browser.new_page()
            page.goto(f"http://localhost:{elsewhere.server_address[1]}/")
            page.wait_for_function("() => document.title === 'done'", timeout=20000)
            browser.close()
    finally:
        elsewhere.shutdown()
        elsewhere.server_close()
    time.sleep(0.3)  # a request the server took would have been answered by now
    assert not (settings_dir / contract.SETTINGS_FILE).exists()
    still_serving(explorer)
