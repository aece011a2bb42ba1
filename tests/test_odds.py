"""The exact odds of the simulated session: hand-worked small settings, a plain-Python
solver on small settings, the walk against the plain solve over the grid, the figures
of the report's example, the exact distribution, refusals, and agreement with the
module's own estimate."""

import itertools
import json
import math
import os

import odds_figures
import pytest
import Tarvolen
import tarvolen_odds

from conftest import run_python

W, L = 24 / 37, 13 / 37


@pytest.mark.parametrize(
    "args, probability, final, spins",
    [
        ((1, 100, 0, 50), 1.0, 100, 0),
        ((1, 100, 10, 1), 0.0, 100, 0),
        # One spin: a win reaches 101; a loss leaves 98 with a stake of 6 below the floor.
        ((1, 100, 1, 2), W, W * 101 + L * 98, 1),
        # A loss leaves 98 with 6 to stake (floor 92): a win then reaches 101, a loss stops at 92.
        ((1, 100, 1, 8), W + L * W, W * 101 + L * W * 101 + L * L * 92, 1 + L),
    ],
)
def test_hand_worked_settings(args, probability, final, spins):
    r = tarvolen_odds.exact(*args)
    assert r["probability"] == pytest.approx(probability, abs=1e-12)
    assert r["expected_final_balance"] == pytest.approx(final, abs=1e-9)
    assert r["expected_spins"] == pytest.approx(spins, abs=1e-12)


def plain_solver(bu, initial, goal, max_loss, limit=None):
    """Value iteration over every state, in cents: slow, plain, independent. The chance
    of reaching the goal, or with `limit`, the chance that a session is asked for a
    stake above it (a state that plays with such a stake is reached)."""
    u, floor, target = round(bu * 100), round((initial - max_loss) * 100), round((initial + goal) * 100)
    start = (round(initial * 100),) * 2 + (2 * u,)
    states, todo = {start}, [start]
    while todo:
        b, h, s = todo.pop()
        if b < floor + s or b >= target:
            continue
        n = b + s // 2
        for nxt in [(b - s, h, s + 4 * u), (n, n, 2 * u) if n >= h else (n, h, max(s - 2 * u, 2 * u))]:
            if nxt not in states:
                states.add(nxt)
                todo.append(nxt)
    value = {st: 0.0 for st in states}
    for _ in range(20000):
        delta = 0.0
        for st in states:
            b, h, s = st
            if b >= target:
                v = 1.0 if limit is None else 0.0
            elif b < floor + s:
                v = 0.0
            elif limit is not None and s > round(limit * 100):
                v = 1.0
            else:
                n = b + s // 2
                win = (n, n, 2 * u) if n >= h else (n, h, max(s - 2 * u, 2 * u))
                v = L * value[(b - s, h, s + 4 * u)] + W * value[win]
            delta = max(delta, abs(v - value[st]))
            value[st] = v
        if delta < 1e-15:
            break
    return value[start]


@pytest.mark.parametrize("args", [(1, 20, 3, 12), (1, 30, 5, 20), (0.5, 10, 2, 6), (2, 40, 6, 30)])
def test_agrees_with_a_plain_solver(args):
    assert tarvolen_odds.exact(*args)["probability"] == pytest.approx(plain_solver(*args), abs=1e-9)


FIGURES = (
    "probability",
    "expected_profit",
    "expected_spins",
    "expected_wagered",
    "limit_probability",
    "fall_probability",
)


@pytest.mark.parametrize(
    "args",
    [
        (1, 100, 20, 50),
        (2, 40, 6, 30),
        (0.5, 10, 2, 6),
        (5, 100, 20, 50),
        (0.37, 100, 20, 50),
        (0.03, 2, 0.5, 1.3),  # awkward units
        (1, 100, 150, 50),
        (0.5, 20, 45, 12),  # the goal above the balance
        (1, 100, 20, 50.5),
        (3, 100, 20, 47),  # a loss limit that is not a multiple of the unit
        (1, 100, 10, 2),
        (1, 100, 0, 50),
        (1, 100, 10, 1.99),
        (1, 100, 0.5, 50),  # at the edges
        (1, 1000, 100, 500),
        (25, 1000, 100, 500),
    ],
)
@pytest.mark.parametrize("watch", [{}, {"table_limit": 10}, {"fall": 30}, {"table_limit": 7, "fall": 12.5}])
def test_walk_agrees_with_the_plain_solve(args, watch):
    walk = tarvolen_odds.exact(*args, **watch)
    grid = tarvolen_odds.exact(*args, **watch, method="levels")
    assert (walk["method"], grid["method"]) == ("walk", "levels")
    assert walk["probability"] == pytest.approx(grid["probability"], abs=1e-12)
    assert walk["expected_profit"] == pytest.approx(grid["expected_profit"], abs=1e-9)
    for key in ("expected_spins", "expected_wagered"):
        assert walk[key] == pytest.approx(grid[key], rel=1e-12, abs=1e-12)
    for key in ("limit_probability", "fall_probability"):
        assert walk[key] == pytest.approx(grid[key], abs=1e-12)


@pytest.mark.parametrize("call", [tarvolen_odds.exact, tarvolen_odds.cost])
@pytest.mark.parametrize("limit", [0, -1, -0.01, 0.0])
def test_a_table_limit_that_is_not_above_0_is_refused(call, limit):
    # Every stake is above such a limit; it must not be read as "no limit" (chance 0).
    with pytest.raises(ValueError, match="the table limit must be above 0"):
        call(1, 100, 20, 50, limit)


@pytest.mark.parametrize("limit", [1.99, 2, 2.01, 6, 10, 18, 30])
def test_binding_table_limits_agree_with_the_plain_solve(limit):
    walk = tarvolen_odds.exact(1, 100, 20, 50, limit)
    grid = tarvolen_odds.exact(1, 100, 20, 50, limit, method="levels")
    assert walk["limit_probability"] == pytest.approx(grid["limit_probability"], abs=1e-12)


@pytest.mark.parametrize("args", [(1, 100, 20, 50), (0.37, 100, 20, 50), (1, 1000, 100, 500)])
def test_expected_profit_is_the_edge_on_the_wagered(args):
    """Every spin gives back 1/37 of its stake on average (24 of 37 numbers win half the
    stake, 13 lose it), so a session loses 1/37 of what it wagers."""
    r = tarvolen_odds.exact(*args)
    assert r["expected_profit"] == pytest.approx(-r["expected_wagered"] / 37, rel=1e-12)


def test_two_threads_give_the_same_figures_every_time():
    first = tarvolen_odds.exact(0.5, 1000, 100, 500, 20, fall=200)
    assert all(tarvolen_odds.exact(0.5, 1000, 100, 500, 20, fall=200) == first for _ in range(3))


def test_report_example_figures():
    r = tarvolen_odds.exact(1, 100, 20, 50)
    assert round(r["probability"] * 100, 4) == 57.7678
    assert r["expected_profit"] == pytest.approx(-4.6247, abs=5e-5)
    assert (r["states"], r["levels"], r["largest_stake_cents"]) == (1448, 20, 3000)


def test_table_limit_probability():
    no_limit = tarvolen_odds.exact(1, 100, 20, 50)
    assert no_limit["limit_probability"] == 0.0
    assert tarvolen_odds.exact(1, 100, 20, 50, 1)["limit_probability"] == 1.0  # 2 > 1 from the start
    for args, limit in [((1, 100, 20, 50), 10), ((1, 30, 5, 20), 6), ((0.5, 10, 2, 6), 2.5)]:
        assert tarvolen_odds.exact(*args, limit)["limit_probability"] == pytest.approx(
            plain_solver(*args, limit), abs=1e-9
        )
    # A limit at the largest stake reachable is never exceeded.
    assert tarvolen_odds.exact(1, 100, 20, 50, no_limit["largest_stake_cents"] / 100)["limit_probability"] == 0.0


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.005, 100, 20, 50), "whole cents"),
        ((0, 100, 20, 50), "base unit above 0"),
        ((1, 100.001, 20, 50), "whole cents"),
    ],
)
def test_refuses_what_it_cannot_solve_exactly(args, message):
    with pytest.raises(ValueError, match=message):
        tarvolen_odds.exact(*args)


def test_a_solve_longer_than_allowed_is_refused_with_its_time():
    seconds = tarvolen_odds.cost(0.01, 1000, 100, 500)["seconds"]
    assert seconds > 60
    with pytest.raises(ValueError, match=rf"would take about {seconds:.3g} s .* max_seconds=60"):
        tarvolen_odds.exact(0.01, 1000, 100, 500)
    with pytest.raises(ValueError, match="max_seconds=1e-06"):
        tarvolen_odds.exact(1, 100, 20, 50, max_seconds=1e-6)
    for solve in (tarvolen_odds.exact, tarvolen_odds.distribution):  # a NaN would let any solve through
        with pytest.raises(ValueError, match="not NaN"):
            solve(0.01, 1e5, 1e4, 1e4, max_seconds=float("nan"))
    with pytest.raises(ValueError, match="method is"):
        tarvolen_odds.exact(1, 100, 20, 50, method="grid")


def test_the_plain_solve_refuses_a_grid_too_large():
    with pytest.raises(MemoryError, match="too large"):
        tarvolen_odds.exact(0.01, 1000, 100, 500, None, 1000, method="levels")


# The sanitizers' allocator aborts on an allocation it cannot make instead of throwing.
cannot_allocate = pytest.mark.skipif(
    bool(os.environ.get("TARVOLEN_SANITIZER_RUN")), reason="the sanitizers' allocator aborts where new would throw"
)


GRID, PLAIN = "ValueError: solving exactly over the grid", "ValueError: the straightforward solve of the live session"
TOO_LONG, TOO_LARGE = " would take about", " would hold about"


@pytest.mark.parametrize(
    "call, error",
    [
        # Once a segfault (a C++ exception leaving the released lock) and a terminate.
        ("exact(0.01, 1e5, 1e5, 1e5, None, 10**18)", "ValueError: solving exactly would take about"),
        ("exact(0.01, 1e13, 1e13, 1e13)", "ValueError: solving exactly would take about"),
        ("exact(0.01, 1e13, 1e13, 1e13, None, 2**62, method='levels')", "MemoryError: the chain is too large"),
        ("distribution(0.01, 1e13, 1e13, 1e13, spins=False)", "ValueError: the exact distribution would take about"),
        # Every method honours max_seconds: the grid solve and the live session's
        # straightforward solve once ran without end here.
        ("exact(0.01, 1e4, 1e4, 1e4, None, 10**18, method='levels', max_seconds=1)", GRID + TOO_LONG),
        ("live(0.01, 1e4, 1e4, 1e4, method='plain', max_seconds=1)", PLAIN + TOO_LONG),
        ("live(0.01, 1e4, 1e4, 1e4, method='plain', mode='Conservative', max_seconds=1)", PLAIN + TOO_LONG),
        ("live_distribution(0.01, 1e4, 1e4, 1e4, method='plain', max_seconds=1)", PLAIN + TOO_LONG),
        ("live(0.01, 1e9, 1e9, 1e9, method='plain')", PLAIN + TOO_LONG),
        # Allowed all the time they ask for, what no memory holds is refused before it
        # starts (once a MemoryError from deep inside the solve, or none at all).
        ("exact(0.01, 1e5, 1e5, 1e5, None, 10**18, method='levels', max_seconds=math.inf)", GRID + TOO_LARGE),
        ("exact(0.01, 1e13, 1e13, 1e13, max_seconds=math.inf)", "ValueError: solving exactly" + TOO_LARGE),
        (
            "distribution(0.01, 1e13, 1e13, 1e13, spins=False, max_seconds=math.inf)",
            "ValueError: the exact distribution" + TOO_LARGE,
        ),
        ("live(0.01, 1e9, 1e9, 1e9, method='plain', max_seconds=math.inf)", PLAIN + TOO_LARGE),
        (
            "live(0.01, 1e9, 1e9, 1e9, mode='Conservative', max_seconds=math.inf)",
            "ValueError: solving the live " "session exactly" + TOO_LARGE,
        ),
    ],
)
def test_huge_settings_give_a_python_error(call, error):
    proc = run_python(f"""
        import math, tarvolen_odds
        try:
            tarvolen_odds.{call}
        except Exception as e:
            print(f"{{type(e).__name__}}: {{e}}")
    """)
    assert proc.stdout.startswith(error) and proc.stdout.count("\n") == 1  # one sentence


@pytest.mark.skipif(os.name != "posix", reason="POSIX: a process's own limit of address space (ulimit -v)")
@cannot_allocate
def test_a_solve_past_the_processs_memory_limit_is_refused_before_it_starts():
    """The bound is the process's own, not the machine's: under ulimit -v a solve that
    needs more is a sentence at once (once a MemoryError part way in, or a run without end)."""
    proc = run_python("""
        import math, resource, tarvolen_odds
        resource.setrlimit(resource.RLIMIT_AS, (2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        for call in (
            lambda: tarvolen_odds.live(0.01, 1e6, 1, 6e5, method="plain", max_seconds=math.inf),
            lambda: tarvolen_odds.live(0.01, 1e6, 1, 6e5, max_seconds=math.inf),
            lambda: tarvolen_odds.exact(0.01, 1e4, 1, 6e3, None, 10**18, method="levels", max_seconds=math.inf),
        ):
            try:
                call()
            except ValueError as e:
                print(e)
    """)
    lines = proc.stdout.splitlines()
    assert len(lines) == 3 and all(line.endswith("more than the 1.07 GB this process may use") for line in lines)


@pytest.mark.parametrize("args", [(1, 100, 20, 50), (2, 100, 30, 60), (0.5, 50, 10, 20)])
def test_exact_probability_within_the_estimates_interval(monkeypatch, args):
    """The module's own 10000-session estimate lies within its 99.9% interval of the
    exact value (the report runs a million sessions)."""
    import random

    rng = random.Random(hash(args) & 0xFFFF)
    data = bytes(rng.randrange(37) for _ in range(600_000))
    wheel = type("W", (), {})()
    wheel.spin_wheel = itertools.cycle(data).__next__
    monkeypatch.setattr(Tarvolen, "Percentages", wheel)
    p = tarvolen_odds.exact(*args)["probability"]
    estimate = Tarvolen.Tarvolen_Percentage(*args, None, True) / 100
    assert abs(estimate - p) < 3.29 * math.sqrt(p * (1 - p) / 10000) + 1e-4


@pytest.mark.parametrize(
    "args",
    [
        (1, 100, 20, 50),
        (0.5, 50, 10, 20),
        (2, 100, 30, 60),
        (0.37, 100, 20, 50.5),
        (1, 100, 150, 50),
        (1, 1000, 100, 500),
    ],
)
def test_distribution_agrees_with_the_exact_solution(args):
    exact = tarvolen_odds.exact(*args)
    d = tarvolen_odds.distribution(*args, tail=1e-13)
    finals = d["final_balance"]
    assert sum(p for _, p in finals) == pytest.approx(1.0, abs=1e-12)
    assert sum(b * p for b, p in finals) == pytest.approx(exact["expected_final_balance"], abs=1e-9)
    target = args[1] + args[2]
    assert sum(p for b, p in finals if b >= target) == pytest.approx(exact["probability"], abs=1e-12)
    assert all(b >= args[1] - args[3] for b, _ in finals)  # a session never ends below its floor
    ends = d["ends_at_spin"]
    assert d["unfinished"] <= 1e-13 and sum(ends) + d["unfinished"] == pytest.approx(1.0, abs=1e-12)
    # The spins beyond the last count add at most what the tail holds, times a few means.
    assert sum(k * p for k, p in enumerate(ends)) == pytest.approx(exact["expected_spins"], rel=1e-9)
    assert {k: d[k] for k in FIGURES} == {k: exact[k] for k in FIGURES}


def test_distribution_hand_worked():
    d = tarvolen_odds.distribution(1, 100, 1, 8)
    assert [b for b, _ in d["final_balance"]] == [92.0, 101.0]
    assert [p for _, p in d["final_balance"]] == pytest.approx([L * L, W + L * W])
    assert d["ends_at_spin"] == pytest.approx([0.0, W, L])
    assert d["unfinished"] == 0.0


def test_distribution_without_the_spin_counts():
    d = tarvolen_odds.distribution(1, 100, 20, 50, spins=False)
    assert "ends_at_spin" not in d and "unfinished" not in d
    assert d["final_balance"] == tarvolen_odds.distribution(1, 100, 20, 50)["final_balance"]


@pytest.mark.parametrize("tail", [0, -1e-9, 1, float("nan")])
def test_distribution_needs_a_tail_above_0(tail):
    with pytest.raises(ValueError, match="tail must be above 0"):
        tarvolen_odds.distribution(1, 100, 20, 50, tail=tail)


def test_spin_counts_longer_than_allowed_are_refused_with_their_time():
    with pytest.raises(ValueError, match=r"counting the spins exactly \(spins=False leaves them out\) would take"):
        tarvolen_odds.distribution(1, 1000, 100, 500, max_seconds=0.01)


def test_deepest_fall_from_the_sessions_high():
    def chance(fall):
        return tarvolen_odds.exact(1, 100, 1, 8, fall=fall)["fall_probability"]

    # Hand-worked: a first loss leaves 98 (a fall of 2); a second loss ends at 92 (8).
    assert chance(2) == pytest.approx(L)
    assert chance(8) == pytest.approx(L * L)
    assert chance(9) == 0.0
    falls = [tarvolen_odds.exact(1, 100, 20, 50, fall=f)["fall_probability"] for f in range(1, 72)]
    assert all(a >= b for a, b in zip(falls, falls[1:]))
    assert falls[68] > 0 and falls[69] == 0.0  # the worst fall is from 119 to 50


@pytest.mark.parametrize(
    "args",
    [
        (1, 100, 10, 90),
        (1, 1000, 100, 800),
        (1, 100, 1, 99),
        (0.5, 100, 2, 95),
        # Settings whose final balances once ran past the table that holds them.
        (1, 1000, 100, 700),
        (1, 100, 1, 50),
        (0.13, 100, 2.6, 5.2),
    ],
)
def test_distribution_with_a_loss_limit_far_above_the_goal(args):
    """A win from a high level lifts the balance well past the goal: every final
    balance is kept, and they add up to the solver's chance and mean."""
    d, e = tarvolen_odds.distribution(*args, spins=False), tarvolen_odds.exact(*args)
    assert {k: d[k] for k in FIGURES} == pytest.approx({k: e[k] for k in FIGURES}, rel=1e-12)
    assert sum(p for _, p in d["final_balance"]) == pytest.approx(1.0, abs=1e-12)
    assert sum(p for b, p in d["final_balance"] if b >= args[1] + args[2]) == pytest.approx(e["probability"], abs=1e-12)
    assert sum(b * p for b, p in d["final_balance"]) == pytest.approx(e["expected_final_balance"], abs=1e-9)


@pytest.mark.parametrize("call, args, kwargs", odds_figures.TABLE)
def test_the_figures_are_the_same_bits_on_every_platform(call, args, kwargs):
    """Every figure of the table as the Linux build gives it, bit for bit: the Windows
    build (the Windows step runs this under the Windows interpreter) sums nothing in
    the platform's long double, and reads no choice off its C library's last bits."""
    held = json.loads(odds_figures.FILE.read_text())[odds_figures.key(call, args, kwargs)]
    given = odds_figures.bits(getattr(tarvolen_odds, call)(*args, **kwargs))
    assert {name: bits for name, bits in given.items() if bits != held.get(name)} == {}
    assert given.keys() == held.keys()
