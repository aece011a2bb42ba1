"""The explorer's figures against the odds module's live session in either mode, at the table
limit: the figures, the simulated chance beside them, the wallet, the map, the chips and the pick."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "the risk explorer is a tool of the developer's POSIX machine: it solves in forked processes "
        "and its page needs Chromium",
        allow_module_level=True,
    )

import json

import tarvolen_odds
from explorer_support import GOOD, LARGE_AMOUNTS, ask, body, cents_of, live, losses_and_ahead, solved

from tarvolen_tools.explorer import figures as ef
from tarvolen_tools.explorer import schema


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
@pytest.mark.parametrize(
    "settings",
    [
        GOOD,
        body(sessions=3, table_limit=25),
        body(base_unit=0.5, balance=40, goal=10, loss_limit=40, table_limit=12, sessions=4),
        body(base_unit=2, balance=100, goal=10, loss_limit=16, table_limit=14, sessions=1),
        body(goal=30, loss_limit=90, table_limit=9),  # the table limit ends some sessions
    ],
)
def test_figures_are_the_live_sessions(shared, settings, mode):
    settings = dict(settings, mode=mode)
    f = solved(shared, "figures", settings)["result"]
    args = [settings[k] for k in ("base_unit", "balance", "goal", "loss_limit")]
    d = tarvolen_odds.live_distribution(*args, mode=mode, table_limit=settings["table_limit"], spins=False)
    assert f["mode"] == mode
    assert f["outcomes"] == pytest.approx(d["outcomes"], abs=1e-12)
    assert f["reach_goal"] == pytest.approx(d["outcomes"]["Won"], abs=1e-12)
    for key in ("expected_profit", "expected_spins", "expected_wagered"):
        assert f[key] == pytest.approx(d[key], rel=1e-9), key
    assert f["limit_chance"] == pytest.approx(d["limit_probability"], abs=1e-15)
    assert f["largest_stake"] * 100 == d["largest_stake_cents"]
    # The odds module's own count of the sessions that lose most, and of their mean loss.
    assert f["lose_most"] == pytest.approx(d["lose_most_probability"], abs=1e-12)
    if f["mean_loss_when_missed"] is not None:
        assert f["mean_loss_when_missed"] == pytest.approx(d["mean_loss_when_missed"], rel=1e-9)
    lose_most, ahead_1, ahead_n = losses_and_ahead(
        d["final_balance"], settings["base_unit"], settings["balance"], settings["loss_limit"], settings["sessions"]
    )
    assert (f["lose_most"], f["ahead_1"], f["ahead_n"]) == pytest.approx((lose_most, ahead_1, ahead_n), abs=1e-12)


def test_the_modes_and_the_table_limit_change_the_figures(shared):
    # The live session of Conservative play, and one whose table limit ends it, are not
    # Standard play without a limit: each answer is of its own game.
    answers = {
        (mode, limit): solved(shared, "figures", body(mode=mode, table_limit=limit, loss_limit=90))["result"]
        for mode in ("Standard", "Conservative")
        for limit in (9, 500)
    }
    chances = {key: a["reach_goal"] for key, a in answers.items()}
    assert len(set(chances.values())) == 4, chances
    assert answers[("Standard", 9)]["outcomes"]["Table Limit"] + answers[("Standard", 9)]["outcomes"]["Tied"] > 0


def test_the_simulated_sessions_chance_is_exacts(shared):
    r = solved(shared, "simulated", body(mode="Conservative", table_limit=9))["result"]
    exact = tarvolen_odds.exact(1, 100, 20, 50)
    assert (r["reach_goal"], r["expected_profit"]) == pytest.approx((exact["probability"], exact["expected_profit"]))


def test_a_loss_of_exactly_80_percent_counts_as_losing_most():
    # Base unit 1, loss limit 50: a session can end exactly 40 down.
    final = tarvolen_odds.live_distribution(1, 100, 20, 50, table_limit=500, spins=False)["final_balance"]
    at_line = sum(p for b, p in final if b == 60)
    assert at_line > 0
    f = ef.figures(cents_of(GOOD))
    below = sum(p for b, p in final if b < 60)
    assert f["lose_most"] == pytest.approx(below + at_line, abs=1e-15)


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
@pytest.mark.parametrize("limit_step", [-1, 0, 1])
def test_table_limit_chance_on_either_side_of_the_largest_stake(mode, limit_step):
    # The largest stake a live session of base unit 1, goal 20 and loss limit 20 places
    # without a table limit is its limit-free largest stake: a limit one below it ends
    # some sessions, the stake itself and one above never do.
    largest = tarvolen_odds.live(1, 100, 20, 20, mode=mode)["largest_stake_cents"] / 100
    s = cents_of(body(goal=20, loss_limit=20, mode=mode, table_limit=largest + limit_step))
    f = ef.figures(s)
    expected = tarvolen_odds.live(1, 100, 20, 20, mode=mode, table_limit=largest + limit_step)
    assert f["limit_chance"] == pytest.approx(expected["limit_probability"], abs=1e-15)
    assert (f["limit_chance"] > 0) == (limit_step < 0)
    assert f["largest_stake"] == (largest if limit_step >= 0 else expected["largest_stake_cents"] / 100)


def test_the_wallet_is_player_figures(shared):
    r = solved(shared, "wallet", GOOD)["result"]
    d = tarvolen_odds.live_distribution(1, 100, 20, 50, table_limit=500, spins=False)
    outcome = ef.pf.Outcome.from_distribution(d["final_balance"], 100, 10000, 0.0, 0.0)
    assert r["wallet_lost"] == pytest.approx(ef.pf.wallet_lost_before_doubling(outcome, 10000, 5000), abs=1e-12)


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
def test_map_cells_are_the_live_chances_of_their_settings_and_mark_the_choice_and_the_best(shared, mode):
    settings = body(mode=mode, table_limit=9)
    m = solved(shared, "map", settings)["result"]
    assert m["mode"] == mode
    assert 20 in m["goals"] and 50 in m["loss_limits"] and m["chosen"] == {"goal": 20, "loss_limit": 50}
    assert len(m["cells"]) == len(m["goals"]) * len(m["loss_limits"])
    assert max(m["loss_limits"]) <= GOOD["balance"]
    for cell in m["cells"]:
        r = live(settings, goal=cell["goal"], loss_limit=cell["loss_limit"])
        assert cell["chance"] == pytest.approx(r["probability"], abs=1e-12), cell
        assert cell["expected_profit"] == pytest.approx(r["expected_profit"], rel=1e-9), cell
    for best, figure in (("best_by_chance", "chance"), ("best_by_profit", "expected_profit")):
        top = max(c[figure] for c in m["cells"])
        cell = next(c for c in m["cells"] if (c["goal"], c["loss_limit"]) == (m[best]["goal"], m[best]["loss_limit"]))
        assert cell[figure] == top


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
def test_the_map_cell_by_cell_has_the_cells_of_the_map_solved_at_once(monkeypatch, mode):
    """Where the whole map at once would take too long, its cells are solved one by one:
    the same cells, to the digits a player reads."""
    s = cents_of(GOOD) | {"mode": mode, "table_limit": 900}
    at_once = ef.chance_map(s)
    monkeypatch.setattr(ef, "map_seconds", lambda *args: float("inf"))
    one_by_one = ef.chance_map(s)
    assert (one_by_one["goals"], one_by_one["loss_limits"]) == (at_once["goals"], at_once["loss_limits"])
    for a, b in zip(at_once["cells"], one_by_one["cells"], strict=True):
        assert (a["goal"], a["loss_limit"]) == (b["goal"], b["loss_limit"])
        assert a["chance"] == pytest.approx(b["chance"], abs=1e-12)
        assert a["expected_profit"] == pytest.approx(b["expected_profit"], rel=1e-9, abs=1e-12)
    assert (at_once["best_by_chance"], at_once["best_by_profit"]) == (
        one_by_one["best_by_chance"],
        one_by_one["best_by_profit"],
    )


def test_map_loss_limits_stop_at_the_balance(shared):
    m = solved(shared, "map", body(loss_limit=100))["result"]
    assert max(m["loss_limits"]) == 100 and m["chosen"]["loss_limit"] == 100
    assert len(set(m["loss_limits"])) == len(m["loss_limits"]) > 1


@pytest.mark.parametrize(
    "mode, table_limit, unplayed, by_chance, by_profit",
    [
        ("Standard", 500, {25: "above the goal"}, 5, 5),
        ("Standard", 8, {25: "above the goal", 5: "first stake (10) is above the table limit"}, 0.1, 2),
        ("Conservative", 500, {25: "above the goal"}, 5, 5),
    ],
)
def test_chips_are_solved_each_as_the_base_unit_of_the_live_session(
    shared, mode, table_limit, unplayed, by_chance, by_profit
):
    settings = body(chips=[25, 0.5, 1, 5, 2, 0.1], table_limit=table_limit, mode=mode)
    rows = solved(shared, "chips", settings)["result"]
    by_chip = {r["chip"]: r for r in rows["rows"]}
    assert list(by_chip) == [0.1, 0.5, 1, 2, 5, 25]
    for chip, why in unplayed.items():
        assert why in by_chip[chip]["why"] and "chance" not in by_chip[chip]
    for chip in {0.1, 0.5, 1, 2, 5} - set(unplayed):
        r = live(settings, base_unit=chip)
        assert by_chip[chip]["chance"] == pytest.approx(r["probability"], abs=1e-12)
        assert by_chip[chip]["expected_profit"] == pytest.approx(r["expected_profit"], rel=1e-9)
        assert by_chip[chip]["limit_chance"] == pytest.approx(r["limit_probability"], abs=1e-15)
    assert (rows["best_by_chance"], rows["best_by_profit"]) == ({"chip": by_chance}, {"chip": by_profit})


def test_the_pick_is_tarvolen_optimal_base_units_and_says_when_a_live_session_would_not_play_it(shared):
    # Goal 20, loss limit 50 with chips 1, 2 and 5 (a few seconds: 10000 sessions a chip).
    r = solved(shared, "pick", body(chips=[1, 2, 5]), timeout=120)["result"]
    assert r["chip"] in (1, 2, 5) and 0 < r["estimate_percent"] <= 100 and r["not_played"] is None
    # A table limit below every first stake: whatever it picks, a live session would not bet with it.
    r = solved(shared, "pick", body(chips=[1, 2], table_limit=1), timeout=120)["result"]
    assert "above the table limit" in r["not_played"]


@pytest.mark.parametrize(
    "settings, refused",
    [
        # (goal + loss limit) / chip over the chips the pick plays, against the bound.
        (body(chips=[0.1], balance=1800, goal=1800, loss_limit=1800), False),  # 36,000: at the bound
        (body(chips=[0.1], balance=1900, goal=1800, loss_limit=1800.01), True),
        (body(chips=[0.1, 0.5], balance=1600, goal=1600, loss_limit=1500), True),  # 31,000 + 6,200
        (body(chips=[0.1, 5000], balance=1800, goal=1800, loss_limit=1800), False),  # 5000 is not played
        (body(chips=[0.1, 0.5, 1, 2, 5, 25], base_unit=100000, **dict.fromkeys(LARGE_AMOUNTS, 10000000)), True),
    ],
)
def test_a_pick_that_would_be_long_is_refused_before_it_starts(shared, settings, refused):
    if refused:
        status, answer = ask(shared, "POST", "/api/pick", settings)
        assert status == 413 and "too large for the pick" in answer["error"], answer
    else:
        # Not solved here (it would take some 30 s): taken as the server takes it.
        assert ef.pick_size(schema.settings_of(schema.decode(json.dumps(settings).encode()), "pick")) <= ef.PICK_SIZE
