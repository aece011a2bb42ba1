"""The risk report's page in a real browser (the system's headless Chromium, driven by
Playwright as for the installed page): every picture loads with its caption, the page
logs no error, and a player reads the bottom line first, then the strategy, then the live
session's figures.
The report runs through its command line, on small settings with two chips, one of
them above what the table limit lets a live session play."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip("the risk report's page needs Debian's Chromium, a Linux program", allow_module_level=True)

import os
import shutil
import subprocess

import tarvolen_odds

from conftest import ROOT, python_env
from tarvolen_tools import words as strategy_words

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if not CHROMIUM and not os.environ.get("CI"):
    pytest.skip("no system Chromium (scripts/test.sh installs it)", allow_module_level=True)

from playwright import sync_api  # noqa: E402

# Each starts a headless Chromium, the heaviest process of the suite: one at a time.
pytestmark = pytest.mark.xdist_group("browser")


@pytest.fixture(scope="module")
def report_page(tmp_path_factory):
    out = tmp_path_factory.mktemp("report")
    subprocess.run(
        [
            sys.executable,
            "-m",
            "tarvolen_tools.report",
            "--balance",
            "20",
            "--goal",
            "5",
            "--max-loss",
            "10",
            "--chips",
            "1,2",
            "--table-limit",
            "3",
            "--mode",
            "Conservative",
            "--out",
            str(out),
        ],
        check=True,
        capture_output=True,
        text=True,
        timeout=300,
        env=python_env(),
    )
    return out / "report.html"


def test_report_page_shows_every_picture_without_errors(report_page):
    problems = []
    with sync_api.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1100, "height": 800})
        page.on("console", lambda m: m.type == "error" and problems.append(f"console: {m.text}"))
        page.on("pageerror", lambda e: problems.append(f"page error: {e}"))
        page.on("requestfailed", lambda r: problems.append(f"failed to load: {r.url[:80]}"))
        page.goto(report_page.as_uri(), wait_until="load")
        pictures = page.eval_on_selector_all(
            "img", "imgs => imgs.map(i => [i.alt, i.complete, i.naturalWidth, i.naturalHeight])"
        )
        captions = page.eval_on_selector_all(
            "figure", "fs => fs.map(f => f.querySelector('img') !== null && f.innerText.trim().length > 40)"
        )
        headings = page.eval_on_selector_all("h2", "hs => hs.map(h => h.innerText)")
        text = page.inner_text("body")
        shot = ROOT / "out" / "report_page.png"  # for a person to look at, beside the installed page's
        shot.parent.mkdir(exist_ok=True)
        page.screenshot(path=str(shot), full_page=True)
        browser.close()
    assert pictures, "the report shows no picture"
    assert [p for p in pictures if not (p[1] and p[2] > 0 and p[3] > 0)] == []
    assert problems == []
    assert captions == [True] * len(pictures)
    title, paragraphs = strategy_words.title_and_paragraphs()
    assert headings[:3] == ["The bottom line (exact)", title, "The live session you play (Conservative)"]
    assert headings[-1] == "Details"
    live = tarvolen_odds.live(1, 20, 5, 10, mode="Conservative", table_limit=3)
    assert f"Won\t{100 * live['probability']:.1f} % of sessions; they make" in text
    assert f"Chance of reaching the goal (exact)\t{100 * live['probability']:.4f} %" in text
    assert "not played: its first stake (4) is above the table limit" in text
    assert paragraphs[0] in text
