"""The exact odds of the live session (tarvolen_odds.live): a plain solve over
(balance, high, stake) that follows the live rules as written, the straightforward
reference solve inside the module, the figures of a known setting, refusals, and the
outcome shares of sessions of the compiled Tarvolen_Strategy on the stand-in table."""

import collections
import functools
import math
import random
import re
import zlib

import numpy as np
import pytest
import Tarvolen
import tarvolen_odds

from tarvolen_tools.standin import Brisko, simtable

W, L = 24 / 37, 13 / 37
WORDS = ("Won", "Lost", "Table Limit", "Tied")


def plain_live(bu, initial, goal, max_loss, mode="Standard", table_limit=None):
    """Every state (balance, high, stake) in cents that the session can reach, solved
    as one linear system: the loop's three tests in their order, the close's words in
    theirs, the Conservative cut with its own test. Slow, plain, independent."""
    u, start = round(bu * 100), round(initial * 100)
    floor, target = start - round(max_loss * 100), start + round(goal * 100)
    limit = None if table_limit is None else round(table_limit * 100)

    def ends(b, s):
        return not b >= floor + s or not b < target or (limit is not None and not s <= limit)

    def word(b, s):
        if b >= target:
            return "Won"
        if b < floor + s and b != start:
            return "Lost"
        return "Table Limit" if limit is not None and s / 2 > limit else "Tied"

    def spin(b, h, s):
        b -= s
        n = b + 3 * s // 2
        if n >= h:
            win = (n, n, 2 * u)
        elif mode == "Conservative" and n - s + 3 * s // 2 > h:
            win = (n, h, 2 * (h - n))
        else:
            win = (n, h, s)
        return [(L, (b, h, s + 4 * u)), (W, win)]

    first = (start, start, 2 * u)
    index, order = {first: 0}, [first]
    for b, h, s in order:  # grows as it goes: every state reached
        if not ends(b, s):
            for _, nxt in spin(b, h, s):
                if nxt not in index:
                    index[nxt] = len(order)
                    order.append(nxt)
    finals = sorted({b for b, _, s in order if ends(b, s)})
    n = len(order)
    money = 7 + len(finals)  # each word's part of the expected profit, in these columns
    a, rhs = np.eye(n), np.zeros((n, money + len(WORDS)))
    largest = 0
    for i, (b, h, s) in enumerate(order):
        if ends(b, s):
            rhs[i, WORDS.index(word(b, s))] = 1.0
            rhs[i, 4] = 1.0 if b >= floor + s and b < target else 0.0  # the limit's test ended it
            rhs[i, 7 + finals.index(b)] = 1.0
            rhs[i, money + WORDS.index(word(b, s))] = (b - start) / 100
            continue
        largest = max(largest, s)
        rhs[i, 5], rhs[i, 6] = 1.0, s / 100
        for p, nxt in spin(b, h, s):
            a[i, index[nxt]] -= p
    x = np.linalg.solve(a, rhs)[0]
    return {
        "outcomes": dict(zip(WORDS, x[:4])),
        "limit_probability": x[4],
        "expected_spins": x[5],
        "expected_wagered": x[6],
        "final_balance": [(b / 100, p) for b, p in zip(finals, x[7:money])],
        "outcome_profit": dict(zip(WORDS, x[money:])),
        "largest_stake_cents": largest,
    }


SMALL = [
    (1, 100, 3, 12),
    (1, 30, 5, 20),
    (1, 100, 20, 50),
    (2, 40, 6, 30),
    (0.5, 10, 2, 6),
    (0.37, 20, 3.1, 7.3),
    (3, 100, 13, 47),  # amounts that are not multiples of the unit
    (1, 100, 20, 1.5),
    (1, 100, 0, 50),
    (1, 100, 0, 1),  # loss limit below the first stake; goal 0
    (1, 100, 10, 2),
    (1, 100, 1, 8),
    (1, 100.5, 7, 20.25),
    (1, 100, 5, 4),
    (1, 100, 20, 5),  # the floor reached at the starting balance: not "Lost"
]


@pytest.mark.parametrize("args", SMALL)
@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
@pytest.mark.parametrize("limit", [None, 2, 3, 3.99, 10, 1.5, 0.5])  # the first stake 2u and up to twice it
def test_agrees_with_a_plain_solve(args, mode, limit):
    live = tarvolen_odds.live_distribution(*args, mode=mode, table_limit=limit)
    plain = plain_live(*args, mode, limit)
    for word in WORDS:
        assert live["outcomes"][word] == pytest.approx(plain["outcomes"][word], abs=1e-12)
        # A "Tied" at the table limit ends away from the start: its money is its own.
        assert live["outcome_profit"][word] == pytest.approx(plain["outcome_profit"][word], abs=1e-10)
    assert live["probability"] == live["outcomes"]["Won"]
    assert live["limit_probability"] == pytest.approx(plain["limit_probability"], abs=1e-12)
    for key in ("expected_spins", "expected_wagered"):
        assert live[key] == pytest.approx(plain[key], rel=1e-11, abs=1e-12)
    assert live["largest_stake_cents"] == plain["largest_stake_cents"]
    assert [b for b, _ in live["final_balance"]] == [b for b, p in plain["final_balance"] if p > 0]
    assert [p for _, p in live["final_balance"]] == pytest.approx(
        [p for _, p in plain["final_balance"] if p > 0], abs=1e-12
    )
    mean = sum(b * p for b, p in plain["final_balance"])
    assert live["expected_final_balance"] == pytest.approx(mean, abs=1e-9)
    assert live["expected_profit"] == pytest.approx(-live["expected_wagered"] / 37, abs=1e-9)
    assert sum(live["outcome_profit"].values()) == pytest.approx(live["expected_profit"], abs=1e-9)


def plain_spin_counts(bu, initial, goal, max_loss, mode="Standard", table_limit=None, tail=1e-13):
    """The chance that the session ends after each number of spins, by carrying the
    chance of every state (balance, high, stake) forward one spin at a time."""
    u, start = round(bu * 100), round(initial * 100)
    floor, target = start - round(max_loss * 100), start + round(goal * 100)
    limit = None if table_limit is None else round(table_limit * 100)
    now, ends = {(start, start, 2 * u): 1.0}, []
    for _ in range(5000):
        ended, nxt = 0.0, collections.defaultdict(float)
        for (b, h, s), p in now.items():
            if not b >= floor + s or not b < target or (limit is not None and not s <= limit):
                ended += p
                continue
            n = b - s + 3 * s // 2
            nxt[(b - s, h, s + 4 * u)] += L * p
            if n >= h:
                nxt[(n, n, 2 * u)] += W * p
            elif mode == "Conservative" and n + s // 2 > h:
                nxt[(n, h, 2 * (h - n))] += W * p
            else:
                nxt[(n, h, s)] += W * p
        ends.append(ended)
        now = nxt
        if sum(now.values()) < tail:
            break
    return ends


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 100, 1, 8), {}),
        ((1, 30, 5, 20), {}),
        ((1, 30, 5, 20), {"mode": "Conservative"}),
        ((0.5, 20, 3, 9.5), {"mode": "Conservative", "table_limit": 4}),
        ((1, 100, 5, 4), {"table_limit": 2.5}),
    ],
)
def test_spin_counts_agree_with_a_plain_count(args, kwargs):
    d = tarvolen_odds.live_distribution(*args, **kwargs, tail=1e-13)
    plain = plain_spin_counts(*args, **kwargs)
    ends = d["ends_at_spin"]
    assert ends == pytest.approx(plain[: len(ends)], abs=1e-14)
    assert d["unfinished"] <= 1e-13 and sum(ends) + d["unfinished"] == pytest.approx(1.0, abs=1e-12)
    assert sum(k * p for k, p in enumerate(ends)) == pytest.approx(d["expected_spins"], rel=1e-9)


def test_spin_counts_hand_worked_and_left_out():
    # A win reaches the goal; a loss leaves 98 and a stake of 6, whose spin ends it either way.
    d = tarvolen_odds.live_distribution(1, 100, 1, 8)
    assert d["ends_at_spin"] == pytest.approx([0.0, W, L]) and d["unfinished"] == 0.0
    d = tarvolen_odds.live_distribution(1, 100, 20, 50, spins=False)
    assert "ends_at_spin" not in d and "unfinished" not in d
    with pytest.raises(ValueError, match=r"counting the spins exactly \(spins=False leaves them out\) would take"):
        tarvolen_odds.live_distribution(1, 1000, 100, 500, max_seconds=0.1)
    for tail in (0, 1, float("nan")):
        with pytest.raises(ValueError, match="tail must be above 0"):
            tarvolen_odds.live_distribution(1, 100, 20, 50, tail=tail)


def test_words_when_the_session_ends_before_its_first_spin():
    # The floor: the starting balance is never "Lost"; the close then asks half the stake of the limit.
    assert tarvolen_odds.live(1, 100, 20, 1)["outcomes"]["Tied"] == 1.0
    assert tarvolen_odds.live(1, 100, 20, 1, table_limit=0.5)["outcomes"]["Table Limit"] == 1.0
    # The limit: a first stake of 2 above a limit of 1.5 but at most twice it is "Tied".
    r = tarvolen_odds.live(1, 100, 20, 50, table_limit=1.5)
    assert r["outcomes"]["Tied"] == 1.0 and r["limit_probability"] == 1.0 and r["expected_spins"] == 0
    assert tarvolen_odds.live(1, 100, 0, 1)["outcomes"]["Won"] == 1.0


def numbers_in(figures):
    """Every number of a figure dict, its lists and pairs included."""
    for value in figures.values() if isinstance(figures, dict) else figures:
        if isinstance(value, (dict, list, tuple)):
            yield from numbers_in(value)
        elif isinstance(value, float):
            yield value


@pytest.mark.parametrize("args", [(1, 100, 0, 0), (1, 100, 0, 50), (2, 100, 0, 1), (1, 100, 20, 0), (1, 100, 1, 2)])
@pytest.mark.parametrize("kwargs", [{}, {"mode": "Conservative"}, {"table_limit": 1}, {"table_limit": 100}])
def test_no_figure_is_nan(args, kwargs):
    """A figure of no session is None, never NaN: with a goal of 0 every session is
    "Won" at once, and the mean loss of the sessions that miss it is a mean of none."""
    for figures in (tarvolen_odds.live(*args, **kwargs), tarvolen_odds.live_distribution(*args, **kwargs)):
        assert not any(math.isnan(x) for x in numbers_in(figures))
        missed = 1 - figures["outcomes"]["Won"]
        if missed == 0:
            assert figures["mean_loss_when_missed"] is None
        else:
            assert isinstance(figures["mean_loss_when_missed"], float)
    assert args[2] > 0 or figures["mean_loss_when_missed"] is None
    for figures in (tarvolen_odds.exact(*args), tarvolen_odds.distribution(*args)):
        assert not any(math.isnan(x) for x in numbers_in(figures))


# The setting of the live strategy beside the simulated session: balance 1000, goal 100,
# loss limit 500, base unit 1 (chance of "Won" in %, "Tied" in %, expected profit).
KNOWN = [
    ({}, 68.85, 0.0, -68.42),
    ({"mode": "Conservative"}, 66.79, 0.0, -81.27),
    ({"table_limit": 25}, 7.74, 92.26, -10.20),
    ({"table_limit": 100}, 65.80, 11.08, -64.92),
]


@pytest.mark.parametrize("kwargs, won, tied, profit", KNOWN)
def test_figures_of_a_known_setting(kwargs, won, tied, profit):
    r = tarvolen_odds.live(1, 1000, 100, 500, **kwargs)
    assert round(100 * r["outcomes"]["Won"], 2) == won
    assert round(100 * r["outcomes"]["Tied"], 2) == tied
    assert round(r["expected_profit"], 2) == profit
    assert sum(r["outcomes"].values()) == pytest.approx(1.0, abs=1e-13)
    assert r["expected_profit"] == pytest.approx(-r["expected_wagered"] / 37, rel=1e-11)


@pytest.mark.parametrize("args", [(1, 1000, 100, 500), (0.5, 200, 40, 100), (2, 1000, 300, 700), (1, 300, 100, 30)])
@pytest.mark.parametrize(
    "kwargs", [{}, {"mode": "Conservative"}, {"table_limit": 40}, {"mode": "Conservative", "table_limit": 40}]
)
def test_agrees_with_the_straightforward_solve(args, kwargs):
    """The row walk on two threads, with the Conservative cycles closed by GMRES,
    against the same structure walked cell by cell, swept until nothing is carried."""
    fast = tarvolen_odds.live_distribution(*args, **kwargs, spins=False)
    plain = tarvolen_odds.live_distribution(*args, **kwargs, method="plain", spins=False)
    assert (fast["method"], plain["method"]) == ("rows", "plain")
    for word in WORDS:
        assert fast["outcomes"][word] == pytest.approx(plain["outcomes"][word], abs=1e-13)
        assert fast["outcome_profit"][word] == pytest.approx(plain["outcome_profit"][word], abs=1e-9)
    for key in ("expected_profit", "lose_most_probability", "limit_probability", "mean_loss_when_missed"):
        assert fast[key] == pytest.approx(plain[key], abs=1e-10)
    assert fast["expected_spins"] == pytest.approx(plain["expected_spins"], rel=1e-12)
    assert fast["largest_stake_cents"] == plain["largest_stake_cents"]
    assert [b for b, _ in fast["final_balance"]] == [b for b, _ in plain["final_balance"]]
    assert [p for _, p in fast["final_balance"]] == pytest.approx([p for _, p in plain["final_balance"]], abs=1e-13)


def test_two_threads_give_the_same_figures_every_time():
    """Each thread walks the levels of one parity, and a Conservative level's cycles start
    from what its own parity's levels below carried: no figure depends on the timing."""
    first = tarvolen_odds.live_distribution(0.5, 1000, 100, 500, mode="Conservative", table_limit=60, spins=False)
    assert all(
        tarvolen_odds.live_distribution(0.5, 1000, 100, 500, mode="Conservative", table_limit=60, spins=False) == first
        for _ in range(3)
    )


def test_figures_read_off_the_final_balances():
    d = tarvolen_odds.live_distribution(1, 100, 20, 50, mode="Conservative", table_limit=12)
    missed = [(b, p) for b, p in d["final_balance"] if b < 120]
    miss = sum(p for _, p in missed)
    assert miss == pytest.approx(1 - d["outcomes"]["Won"], abs=1e-13)
    assert d["mean_loss_when_missed"] == pytest.approx(sum((100 - b) * p for b, p in missed) / miss, rel=1e-12)
    assert d["lose_most_probability"] == pytest.approx(
        sum(p for b, p in d["final_balance"] if 100 - b >= 40), abs=1e-13
    )
    assert all(b >= 50 for b, _ in d["final_balance"])  # a session never ends below its floor


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"base_unit": 0.005}, "whole cents"),
        ({"max_loss": 50.001}, "whole cents"),
        ({"table_limit": 2.505}, "whole cents"),
        ({"base_unit": 0}, "base unit above 0"),
        ({"mode": "standard"}, "mode is 'Standard'"),
        ({"method": "grid"}, "method is 'rows'"),
        ({"base_unit": 0.01, "balance": 1000, "goal": 100, "max_loss": 500}, r"would take about .* max_seconds=60"),
        ({"max_seconds": 1e-9}, "max_seconds=1e-09"),
        # A NaN would pass every time test, and a limit of 0 or less is above no stake.
        ({"base_unit": 0.01, "balance": 1e5, "goal": 1e4, "max_loss": 1e4, "max_seconds": math.nan}, "not NaN"),
        ({"table_limit": 0}, "the table limit must be above 0"),
        ({"table_limit": -1}, "the table limit must be above 0"),
    ],
)
def test_refuses_what_it_cannot_solve_exactly(kwargs, message):
    args = {"base_unit": 1, "balance": 100, "goal": 20, "max_loss": 50, **kwargs}
    for solve in (tarvolen_odds.live, functools.partial(tarvolen_odds.live_distribution, spins=False)):
        with pytest.raises(ValueError, match=message):
            solve(**args)


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
@pytest.mark.parametrize("limit", [None, 3, 10])
def test_a_map_solved_at_once_has_each_sessions_chance_and_profit(mode, limit):
    """Each budget walked once for every cell that has it: goals and loss limits that end
    the session before a spin (goal 0, a loss limit below the first stake) among them."""
    goals, losses = [0, 3, 7.5, 20], [1, 2, 13, 50, 100]
    m = tarvolen_odds.live_map(1, 100, goals, losses, mode=mode, table_limit=limit)
    assert [len(row) for row in m] == [len(losses)] * len(goals)
    for row, goal in zip(m, goals, strict=True):
        for cell, loss in zip(row, losses, strict=True):
            r = tarvolen_odds.live(1, 100, goal, loss, mode=mode, table_limit=limit)
            assert cell["probability"] == pytest.approx(r["probability"], abs=1e-13), (goal, loss)
            assert cell["expected_profit"] == pytest.approx(r["expected_profit"], abs=1e-11), (goal, loss)


def test_a_map_holds_against_cells_that_end_at_once_and_sequences_that_change():
    # A cell that ends before its first spin holds nothing, however deep its loss limit.
    assert tarvolen_odds.live_map(1, 100, [0], [1e9]) == [[{"probability": 1.0, "expected_profit": 0.0}]]
    goals, losses = [0, 10], [1.5, -50, 50]
    m = tarvolen_odds.live_map(1, 100, goals, losses)
    for row, goal in zip(m, goals, strict=True):
        for cell, loss in zip(row, losses, strict=True):
            r = tarvolen_odds.live(1, 100, goal, loss)
            assert (cell["probability"], cell["expected_profit"]) == pytest.approx(
                (r["probability"], r["expected_profit"]), abs=1e-12
            ), (goal, loss)

    # Converting an amount runs Python code; the map reads copies of the sequences.
    class Emptying:
        def __float__(self):
            goals.clear()
            return 10.0

    goals = [Emptying(), 20]
    m = tarvolen_odds.live_map(1, 100, goals, [50])
    assert [row[0]["probability"] for row in m] == pytest.approx(
        [tarvolen_odds.live(1, 100, g, 50)["probability"] for g in (10, 20)], abs=1e-12
    )
    with pytest.raises(TypeError, match="sequences of amounts"):
        tarvolen_odds.live_map(1, 100, "12", [50])


def test_a_map_is_refused_as_its_sessions_are():
    with pytest.raises(ValueError, match="whole cents"):
        tarvolen_odds.live_map(1, 100, [20, 0.001], [50])
    with pytest.raises(ValueError, match="mode is"):
        tarvolen_odds.live_map(1, 100, [20], [50], mode="Bold")
    with pytest.raises(TypeError):
        tarvolen_odds.live_map(1, 100, 20, [50])
    seconds = tarvolen_odds.live_map_cost(0.01, 1000, [10, 100], [100, 500], mode="Conservative")["seconds"]
    assert seconds > tarvolen_odds.live_cost(0.01, 1000, 100, 500, mode="Conservative")["seconds"] > 60
    with pytest.raises(ValueError, match=re.escape(f"about {seconds:.3g} s")):
        tarvolen_odds.live_map(0.01, 1000, [10, 100], [100, 500], mode="Conservative")
    assert tarvolen_odds.live_map(1, 100, [], [50]) == []


def test_cost_names_the_time_of_a_refusal():
    seconds = tarvolen_odds.live_cost(0.01, 1000, 100, 500, mode="Conservative")["seconds"]
    with pytest.raises(ValueError, match=re.escape(f"about {seconds:.3g} s")):
        tarvolen_odds.live(0.01, 1000, 100, 500, mode="Conservative")
    # A session that ends before its first spin costs nothing, however deep its loss limit.
    assert tarvolen_odds.live_cost(1, 100, 0, 1e9)["bytes"] == 0
    assert tarvolen_odds.live(1, 100, 0, 1e9)["outcomes"]["Won"] == 1
    # A table limit keeps the rows below it: a setting too long without one solves at once.
    assert tarvolen_odds.live_cost(0.01, 1000, 100, 500)["seconds"] > 60
    assert tarvolen_odds.live_cost(0.01, 1000, 100, 500, table_limit=0.2)["seconds"] < 1
    assert tarvolen_odds.live(0.1, 1000, 100, 500, table_limit=1)["outcomes"]["Tied"] > 0.99


# ---- sessions of the compiled strategy on the stand-in table ----------------------------


@pytest.fixture
def quiet_records(monkeypatch):
    """The stand-in host with its records kept in memory (the close writes three files
    per session otherwise); returns the list of outcome words the closes name."""
    words = []
    monkeypatch.setattr(Brisko, "save_balance", lambda values: None)
    monkeypatch.setattr(Brisko, "send_email", lambda *args, **kwargs: None)
    monkeypatch.setattr(Brisko, "save_data", lambda record: words.append(record[7]))
    monkeypatch.setattr(Tarvolen, "Brisko", Brisko)
    return words


def play_sessions(words, monkeypatch, folder, args, mode, limit, sessions, seed):
    """`sessions` live sessions, each on a fresh table (a pass is one spin: the table's
    `can_I_bet` and `bet_time_closed` wait for its next phase on a virtual clock)."""
    clock = simtable.VirtualClock()
    monkeypatch.setattr(Tarvolen, "time", clock)
    rng = random.Random(seed)
    for _ in range(sessions):
        Brisko.attach(simtable.Table(clock, seed=rng.getrandbits(64), limit=limit), folder, log=lambda *a: None)
        Tarvolen.Tarvolen_Strategy("sim", "t1", "USD", *args, ["Dozens", 0, mode], "me@x", 1, False)
    return collections.Counter(words)


@pytest.mark.parametrize(
    "args, mode, limit",
    [
        ((1, 30, 5, 20), "Standard", None),
        ((1, 30, 5, 20), "Conservative", None),
        ((1, 100, 20, 50), "Standard", 11),  # a stake of 14 stops the loop and is "Tied"
        ((1, 100, 20, 50), "Conservative", 5),  # a stake of 6 stops the loop at once after a loss
        ((1, 100, 20, 50), "Standard", 2.5),  # ... and half of it is above 2.5: "Table Limit"
        ((1, 100, 5, 4), "Standard", None),  # "Tied" with no limit: the floor at the starting balance
    ],
)
def test_outcome_shares_of_live_sessions(quiet_records, monkeypatch, tmp_path, args, mode, limit):
    sessions = 6000
    shares = play_sessions(
        quiet_records,
        monkeypatch,
        tmp_path,
        args,
        mode,
        10**9 if limit is None else limit,
        sessions,
        seed=zlib.crc32(repr((args, mode, limit)).encode()),
    )
    assert sum(shares.values()) == sessions
    exact = tarvolen_odds.live(*args, mode=mode, table_limit=limit)["outcomes"]
    for word in WORDS:
        p = exact[word]
        half = 3.29 * math.sqrt(p * (1 - p) / sessions) + 1e-9  # the 99.9 % interval
        assert abs(shares[word] / sessions - p) <= half, (word, shares, exact)
