"""The figures a player reads, against sessions simulated directly: the strategy's one
session and n sessions back to back, a wallet played until it is lost or doubled,
flat bets and bold play; and the figures of a small hand-made outcome."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "Windows: the report's figures are tested through the installed tarvolen-report by "
        "test_windows.py; against simulated sessions on the developer's machine",
        allow_module_level=True,
    )

import math

import numpy as np
import tarvolen_odds

from tarvolen_tools import figures as pf

WIN = 24 / 37


def simulate(stake_of, unit, goal, max_loss, sessions, seed):
    """Profits (cents) of independent sessions played side by side: `stake_of(balance,
    high, stake)` gives the next stake of every session (cents, relative to the start),
    0 where the session stops. Sessions that stopped leave the arrays."""
    rng = np.random.default_rng(seed)
    b = np.zeros(sessions, dtype=np.int64)
    h = np.zeros(sessions, dtype=np.int64)
    s = np.full(sessions, 2 * unit, dtype=np.int64)
    which = np.arange(sessions)
    profits = np.zeros(sessions, dtype=np.int64)
    while len(which):
        stake = stake_of(b, h, s)
        done = stake == 0
        profits[which[done]] = b[done]
        keep = ~done
        which, b, h, s, stake = which[keep], b[keep], h[keep], s[keep], stake[keep]
        win = rng.random(len(which)) < WIN
        b = np.where(win, b + stake // 2, b - stake)
        reset = win & (b >= h)
        h = np.where(reset, b, h)
        s = np.where(reset, 2 * unit, np.where(win, np.maximum(stake - 2 * unit, 2 * unit), stake + 4 * unit))
    return profits


def strategy(unit, goal, max_loss):
    def stake_of(b, h, s):
        return np.where((b >= goal) | (b < -max_loss + s), 0, s)

    return stake_of


def flat(unit, goal, max_loss):
    def stake_of(b, h, s):
        return np.where((b >= goal) | (b < -max_loss + 2 * unit), 0, 2 * unit)

    return stake_of


def bold(unit, goal, max_loss):
    top = -(-goal // unit)

    def stake_of(b, h, s):
        chips = np.minimum(top - b // unit, (b + max_loss) // (2 * unit))
        return np.where((b >= goal) | (chips < 1), 0, 2 * chips * unit)

    return stake_of


def within(p, hits, n, z=4.0):
    return abs(hits / n - p) <= z * math.sqrt(max(p * (1 - p), 1e-4) / n)


@pytest.fixture(scope="module")
def session():
    """The strategy at base unit 1, balance 100, goal 20, loss limit 50 (cents), exactly
    and as 400000 simulated sessions."""
    d = tarvolen_odds.distribution(1, 100, 20, 50, spins=False)
    exact = pf.Outcome.from_distribution(
        d["final_balance"], 100, 10000, d["expected_spins"], 100 * d["expected_wagered"]
    )
    return exact, simulate(strategy(100, 2000, 5000), 100, 2000, 5000, 400_000, seed=7)


def test_one_session_against_simulated_sessions(session):
    exact, profits = session
    values, counts = np.unique(profits, return_counts=True)
    assert set(values) <= set(exact.profits()[exact.chances > 0])
    chances = dict(zip(exact.profits(), exact.chances))
    for v, c in zip(values, counts):
        assert within(chances[v], c, len(profits)), v


@pytest.mark.parametrize("n", [1, 10, 50, 100])
def test_chance_ahead_against_simulated_sessions_in_a_row(session, n):
    exact, profits = session
    totals = profits[: len(profits) // n * n].reshape(-1, n).sum(axis=1)
    assert within(pf.chance_ahead(exact, n), int((totals > 0).sum()), len(totals))


def test_the_total_after_n_sessions_keeps_its_mean_and_mass(session):
    exact, profits = session
    low, chances = pf.after_sessions(exact, 30)
    totals = (low + np.arange(len(chances))) * exact.unit
    assert chances.sum() == pytest.approx(1.0, abs=1e-12)
    assert chances @ totals == pytest.approx(30 * exact.expected_profit(), rel=1e-9)
    simulated = np.sort(profits[: len(profits) // 30 * 30].reshape(-1, 30).sum(axis=1))
    for share, total in zip((0.05, 0.5, 0.95), pf.total_quantiles(exact, 30)):
        # The exact quantile lies where the simulated totals put it, within their noise.
        assert abs(np.searchsorted(simulated, total, side="right") / len(simulated) - share) < 0.02


@pytest.mark.parametrize("wallet, need", [(10000, 5000), (20000, 15000)])
def test_wallet_against_simulated_wallets(session, wallet, need):
    """Wallets played on simulated sessions, 400 each, until they fall below `need` or
    double (the sessions' spread of about 45 makes both ends reachable)."""
    exact, profits = session
    totals = wallet + np.cumsum(profits.reshape(-1, 400), axis=1)
    below, doubled = totals < need, totals >= 2 * wallet
    first_below = np.where(below.any(axis=1), below.argmax(axis=1), 400)
    first_doubled = np.where(doubled.any(axis=1), doubled.argmax(axis=1), 400)
    decided = np.minimum(first_below, first_doubled) < 400
    assert decided.mean() > 0.99
    lost = int((first_below < first_doubled)[decided].sum())
    assert within(pf.wallet_lost_before_doubling(exact, wallet, need), lost, int(decided.sum()))


@pytest.mark.parametrize(
    "plain, how, unit, goal, max_loss",
    [
        (pf.flat_bets, flat, 100, 1000, 1500),
        (pf.flat_bets, flat, 37, 700, 800),
        (pf.flat_bets, flat, 100, 300, 900),
        (pf.bold_play, bold, 100, 2000, 5000),
        (pf.bold_play, bold, 37, 2000, 5050),
        (pf.bold_play, bold, 100, 7000, 5000),
    ],
)
def test_plain_play_against_simulated_sessions(plain, how, unit, goal, max_loss):
    exact = plain(unit, goal, max_loss)
    assert exact.chances.sum() == pytest.approx(1.0, abs=1e-12)
    assert exact.expected_profit() == pytest.approx(-exact.wagered / 37, rel=1e-9)
    profits = simulate(how(unit, goal, max_loss), unit, goal, max_loss, 40_000, seed=unit + goal)
    assert within(exact.chance(lambda p: p >= goal), int((profits >= goal).sum()), len(profits))
    assert abs(profits.mean() - exact.expected_profit()) < 4 * profits.std() / math.sqrt(len(profits))


def test_figures_of_a_hand_made_outcome():
    # Profits -50, -40, +10, +20 (units of 1.00) with chances 0.1, 0.2, 0.3, 0.4.
    chances = np.zeros(71)
    chances[[0, 10, 60, 70]] = [0.1, 0.2, 0.3, 0.4]
    outcome = pf.Outcome(100, -50, chances, spins=20.0, wagered=37 * 200)
    f = pf.figures(outcome, goal=1000, max_loss=5000, spins_per_hour=30)
    assert (f.reach_goal, f.miss_goal) == pytest.approx((0.7, 0.3))
    assert f.mean_loss_when_missed == pytest.approx((0.1 * 50 + 0.2 * 40) / 0.3)
    assert f.lose_most == pytest.approx(0.3)  # -40 is 80 % of the loss limit of 50
    assert (f.expected_profit, f.wagered) == pytest.approx((-5 - 8 + 3 + 8, 74))
    assert f.loss_per_100_spins == pytest.approx(2 / 20 * 100)
    assert f.loss_per_hour == pytest.approx(2 / 20 * 30)


@pytest.mark.parametrize("stay", [0.0, 0.4, 0.999999])
def test_sessions_that_leave_the_wallet_where_it_was_do_not_count(stay):
    # A fair walk of one unit a session (or none, with the chance `stay`): from 10 units,
    # lost below 5 units (at 4) or doubled at 20, the chance of ruin is (20 - 10) / (20 - 4).
    move = (1 - stay) / 2
    outcome = pf.Outcome(100, -1, np.array([move, stay, move]), 1.0, 200.0)
    assert pf.wallet_lost_before_doubling(outcome, 1000, 500) == pytest.approx(10 / 16, abs=1e-9)


@pytest.mark.parametrize(
    "outcome",
    [
        pf.Outcome(100, 0, np.ones(1), 0.0, 0.0),  # a session that cannot play, or ends at once
        pf.Outcome(100, -2, np.array([0.0, 0.0, 1.0, 0.0]), 0.0, 0.0),
    ],
)
def test_a_wallet_that_no_session_changes_is_never_lost_and_never_doubles(outcome):
    assert not pf.changes_the_wallet(outcome)
    assert pf.wallet_lost_before_doubling(outcome, 50000, 5000) is None
    assert pf.chance_ahead(outcome, 10) == 0.0


def test_a_wallet_too_large_to_follow_is_said_not_tried():
    outcome = pf.Outcome(100, -1, np.array([0.5, 0.0, 0.5]), 1.0, 200.0)
    with pytest.raises(pf.TooLarge, match="more than 2,097,152 followed here"):
        pf.wallet_lost_before_doubling(outcome, 10**11, 5000)
    with pytest.raises(pf.TooLarge, match="still undecided after 10 sessions"):
        pf.wallet_lost_before_doubling(outcome, 100_000, 5000, max_sessions=10)


def bold_by_one_linear_solve(unit, goal, max_loss, table_limit):
    """Bold play with every stake cut to the table limit, as one linear system over the
    balances k units above the start: {profit (cents): chance}, spins, amount wagered."""
    top = -(-goal // unit)

    def chips(k):
        return min(top - k, (k * unit + max_loss) // (2 * unit), table_limit // (2 * unit))

    balances = range(-(max_loss // unit), top + 1)
    playing = [k for k in balances if k < top and chips(k) >= 1]
    index = {k: i for i, k in enumerate(playing)}
    ends = [k for k in balances if k not in index]
    a, rhs = np.eye(len(playing)), np.zeros((len(playing), len(ends) + 2))
    for i, k in enumerate(playing):
        for to, p in ((k + chips(k), WIN), (k - 2 * chips(k), 1 - WIN)):
            if to in index:
                a[i, index[to]] -= p
            else:
                rhs[i, ends.index(to)] += p
        rhs[i, -2:] = 1.0, 2 * chips(k) * unit
    if 0 not in index:
        return {0: 1.0}, 0.0, 0.0
    x = np.linalg.solve(a, rhs)[index[0]]
    return {k * unit: p for k, p in zip(ends, x[:-2]) if p > 0}, x[-2], x[-1]


@pytest.mark.parametrize("unit, goal, max_loss", [(100, 2000, 5000), (37, 2000, 5050), (100, 10000, 50000)])
def test_bold_play_at_a_table_limit(unit, goal, max_loss):
    free, largest = pf.bold_play_free(unit, goal, max_loss)
    # A limit that cuts no stake leaves bold play as it is, to the bit.
    same = pf.bold_play(unit, goal, max_loss, largest)
    assert (same.low, same.chances.tolist(), same.spins, same.wagered) == (
        free.low,
        free.chances.tolist(),
        free.spins,
        free.wagered,
    )
    # That limit, one a cent lower (which cuts some stake) and one that cuts most, each
    # against the same chain solved as one linear system.
    for limit in (largest, largest - 1, 25 * unit):
        at_limit = pf.bold_play(unit, goal, max_loss, limit)
        chances, spins, wagered = bold_by_one_linear_solve(unit, goal, max_loss, limit)
        got = {int(p): c for p, c in zip(at_limit.profits(), at_limit.chances) if c > 0}
        assert set(got) == set(chances)
        assert [got[k] for k in sorted(got)] == pytest.approx([chances[k] for k in sorted(got)], abs=1e-12)
        assert (at_limit.spins, at_limit.wagered) == pytest.approx((spins, wagered), rel=1e-10)
    assert pf.reach_goal(pf.bold_play(unit, goal, max_loss, 25 * unit), goal) != pf.reach_goal(free, goal)


def test_a_table_limit_below_the_first_stake_leaves_no_plain_stake():
    for plain in (pf.flat_bets, pf.bold_play):
        o = plain(100, 2000, 5000, 199)
        assert (o.low, o.chances.tolist(), o.spins, o.wagered) == (0, [1.0], 0.0, 0.0)
    # Flat bets stake 2u every spin: a limit that allows it changes nothing.
    within = pf.flat_bets(100, 2000, 5000, 200)
    assert within.chances.tolist() == pf.flat_bets(100, 2000, 5000).chances.tolist()


def test_bold_play_at_a_limit_too_long_to_follow_is_said_not_tried(monkeypatch):
    monkeypatch.setattr(pf, "BOLD_MOST_WORK", 10_000)
    with pytest.raises(pf.TooLarge, match="bold play at the table limit still plays"):
        pf.bold_play(100, 10000, 50000, 2500)
