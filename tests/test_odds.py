"""The exact odds of the simulated session: hand-worked small settings, a plain-Python
solver on small settings, the figures of the report's example, and agreement with
the module's own estimate."""
import itertools
import math

import pytest

import tarvolen_odds
import Tarvolen

W, L = 24 / 37, 13 / 37


@pytest.mark.parametrize("args, probability, final, spins", [
    ((1, 100, 0, 50), 1.0, 100, 0),
    ((1, 100, 10, 1), 0.0, 100, 0),
    # One spin: a win reaches 101; a loss leaves 98 with a stake of 6 below the floor.
    ((1, 100, 1, 2), W, W * 101 + L * 98, 1),
    # A loss leaves 98 with 6 to stake (floor 92): a win then reaches 101, a loss stops at 92.
    ((1, 100, 1, 8), W + L * W, W * 101 + L * W * 101 + L * L * 92, 1 + L),
])
def test_hand_worked_settings(args, probability, final, spins):
    r = tarvolen_odds.exact(*args)
    assert r["probability"] == pytest.approx(probability, abs=1e-12)
    assert r["expected_final_balance"] == pytest.approx(final, abs=1e-9)
    assert r["expected_spins"] == pytest.approx(spins, abs=1e-12)


def plain_solver(bu, initial, goal, max_loss):
    """Value iteration over every state, in cents: slow, plain, independent."""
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
                v = 1.0
            elif b < floor + s:
                v = 0.0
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


def test_report_example_figures():
    r = tarvolen_odds.exact(1, 100, 20, 50)
    assert round(r["probability"] * 100, 4) == 57.7678
    assert r["expected_profit"] == pytest.approx(-4.6247, abs=5e-5)


def test_table_limit_probability():
    no_limit = tarvolen_odds.exact(1, 100, 20, 50)
    assert no_limit["limit_probability"] == 0.0
    assert tarvolen_odds.exact(1, 100, 20, 50, 1)["limit_probability"] == 1.0  # 2 > 1 from the start
    mid = tarvolen_odds.exact(1, 100, 20, 50, 10)["limit_probability"]
    assert 0 < mid < 1 - no_limit["probability"] + 0.5
    # A limit at the largest stake reachable is never exceeded.
    assert tarvolen_odds.exact(1, 100, 20, 50, no_limit["largest_stake_cents"] / 100)["limit_probability"] == 0.0


@pytest.mark.parametrize("args, message", [
    ((0.005, 100, 20, 50), "whole cents"),
    ((0, 100, 20, 50), "base unit above 0"),
    ((1, 100.001, 20, 50), "whole cents"),
])
def test_refuses_what_it_cannot_solve_exactly(args, message):
    with pytest.raises(ValueError, match=message):
        tarvolen_odds.exact(*args)


def test_too_large_is_said_not_guessed():
    with pytest.raises(MemoryError, match="too large"):
        tarvolen_odds.exact(0.01, 1000, 100, 500, None, 1000)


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


@pytest.mark.parametrize("args", [(1, 100, 20, 50), (0.5, 50, 10, 20), (2, 100, 30, 60)])
def test_distribution_agrees_with_the_exact_solution(args):
    exact = tarvolen_odds.exact(*args)
    d = tarvolen_odds.distribution(*args, tail=1e-13)
    finals = d["final_balance"]
    assert sum(p for _, p in finals) == pytest.approx(1.0, abs=1e-12)
    assert sum(b * p for b, p in finals) == pytest.approx(exact["expected_final_balance"], abs=1e-9)
    assert sum(k * p for k, p in enumerate(d["ends_at_spin"])) == pytest.approx(exact["expected_spins"], abs=1e-8)
    target = args[1] + args[2]
    assert sum(p for b, p in finals if b >= target) == pytest.approx(exact["probability"], abs=1e-12)


def test_distribution_hand_worked():
    d = tarvolen_odds.distribution(1, 100, 1, 8)
    assert [b for b, _ in d["final_balance"]] == [92.0, 101.0]
    assert [p for _, p in d["final_balance"]] == pytest.approx([L * L, W + L * W])
    assert d["ends_at_spin"] == pytest.approx([0.0, W, L])


def test_distribution_too_large_is_said():
    with pytest.raises(MemoryError, match="too large"):
        tarvolen_odds.distribution(1, 1000, 100, 500, 1000)


def test_deepest_fall_from_the_sessions_high():
    def chance(fall):
        return tarvolen_odds.exact(1, 100, 1, 8, None, 10**6, fall)["limit_probability"]
    # Hand-worked: a first loss leaves 98 (a fall of 2); a second loss ends at 92 (8).
    assert chance(2) == pytest.approx(L)
    assert chance(8) == pytest.approx(L * L)
    assert chance(9) == 0.0
    falls = [tarvolen_odds.exact(1, 100, 20, 50, None, 10**6, f)["limit_probability"] for f in range(1, 72)]
    assert all(a >= b for a, b in zip(falls, falls[1:]))
    assert falls[68] > 0 and falls[69] == 0.0  # the worst fall is from 119 to 50
