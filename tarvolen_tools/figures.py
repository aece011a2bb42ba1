"""What a player asks of a way to play a session, exactly, from the chance of each
final balance: how often the goal is missed and what that costs, what is staked, and
what happens to sessions played back to back. Also two plain ways to chase the same
goal with the same loss limit, solved exactly for comparison: flat bets of the
starting stake, and bold play.

The wheel: 37 numbers, a spin stakes on two dozens (the stake is both bets together),
24 numbers win half the stake net and 13 lose it. So every spin gives back 1/37 of
its stake on average, and a session's expected profit is -1/37 of what it wagers.
Amounts are whole cents; every final balance lies on the grid initial + k * unit.
"""

from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from tarvolen_tools.contract import LOSS, WIN, loses_most

Chances = npt.NDArray[np.float64]


@dataclass
class Outcome:
    """One session: the chance of each profit k * unit (cents) for k = low, low + 1, ...,
    and its expected spins and expected sum of stakes (cents)."""

    unit: int
    low: int
    chances: Chances
    spins: float
    wagered: float

    @classmethod
    def from_distribution(
        cls, final_balance: Iterable[tuple[float, float]], unit: int, initial: int, spins: float, wagered: float
    ) -> "Outcome":
        """From tarvolen_odds.distribution's final balances (units of the host)."""
        balances = list(final_balance)
        ks = [round((round(b * 100) - initial) / unit) for b, _ in balances]
        low = min(ks)
        chances = np.zeros(max(ks) - low + 1)
        for k, (_, p) in zip(ks, balances):
            chances[k - low] += p
        return cls(unit, low, chances, spins, wagered)

    def profits(self) -> npt.NDArray[np.int64]:
        """The profit of each entry of `chances`, cents."""
        return (self.low + np.arange(len(self.chances), dtype=np.int64)) * self.unit

    def chance(self, where: Callable[[npt.NDArray[np.int64]], npt.NDArray[np.bool_]]) -> float:
        """The chance that the profit (cents) satisfies `where`."""
        return float(self.chances[where(self.profits())].sum())

    def expected_profit(self) -> float:
        return float(self.chances @ self.profits())


def reach_goal(outcome: Outcome, goal: int) -> float:
    """The chance of a profit of at least the goal (cents)."""
    return outcome.chance(lambda p: p >= goal)


def mean_loss_when_missed(outcome: Outcome, goal: int) -> float | None:
    """The mean loss (cents, a loss counted positive) of the sessions that miss the goal
    (cents); None, a figure of no session, when the goal is never missed."""
    profits = outcome.profits()
    missed = profits < goal
    miss = float(outcome.chances[missed].sum())
    return -float(outcome.chances[missed] @ profits[missed]) / miss if miss > 0 else None


def lose_most(outcome: Outcome, max_loss: int) -> float:
    """The chance of losing most of the loss limit (cents): at least 4/5 of it, judged
    in whole cents (host_contract.loses_most)."""
    return outcome.chance(lambda p: loses_most(-p, max_loss))


@dataclass
class Figures:
    """The figures a player reads, in the host's units."""

    reach_goal: float
    miss_goal: float
    mean_loss_when_missed: float | None  # None when the goal is never missed
    lose_most: float  # chance of losing at least 4/5 of the loss limit (host_contract.loses_most)
    expected_profit: float
    wagered: float
    spins: float
    loss_per_100_spins: float
    loss_per_hour: float


def figures(outcome: Outcome, goal: int, max_loss: int, spins_per_hour: float) -> Figures:
    """goal, max_loss in cents."""
    reach = reach_goal(outcome, goal)
    profit = outcome.expected_profit()
    per_spin = -profit / outcome.spins if outcome.spins > 0 else 0.0
    return Figures(
        reach_goal=reach,
        miss_goal=outcome.chance(lambda p: p < goal),
        mean_loss_when_missed=None if (loss := mean_loss_when_missed(outcome, goal)) is None else loss / 100,
        lose_most=lose_most(outcome, max_loss),
        expected_profit=profit / 100,
        wagered=outcome.wagered / 100,
        spins=outcome.spins,
        loss_per_100_spins=per_spin,
        loss_per_hour=per_spin * spins_per_hour / 100,
    )


def no_stake(unit: int) -> Outcome:
    """A session that places no stake: it ends where it starts."""
    return Outcome(unit, 0, np.ones(1), 0.0, 0.0)


def flat_bets(unit: int, goal: int, max_loss: int, table_limit: int | None = None) -> Outcome:
    """Flat bets of the starting stake 2u on two dozens (cents): a win adds u, a loss
    takes 2u, and the session stops as the strategy's does (below floor + 2u, or at the
    goal); at a table limit below 2u it places no stake at all. The balance k units above
    the start plays while k >= 2 - floor(max_loss / u) and k < ceil(goal / u): a chain on
    a line, solved exactly by elimination along it."""
    top = -(-goal // unit)
    first = 2 - max_loss // unit
    if top <= 0 or first > 0 or (table_limit is not None and 2 * unit > table_limit):
        return no_stake(unit)
    n = top - first
    # x_i = WIN * x_(i+1) + LOSS * x_(i-2) + r_i for the playing states i = k - first. Three
    # right-hand sides: ending at first - 2, at first - 1 (both below floor + 2u), and the
    # expected spins. Eliminating along the line keeps one entry above the diagonal.
    diag, upper = np.ones(n), np.full(n, -WIN)
    upper[-1] = 0.0
    rhs = np.zeros((n, 3))
    rhs[0, 0] = LOSS
    if n > 1:
        rhs[1, 1] = LOSS
    rhs[:, 2] = 1.0
    # Rows hold -LOSS two places left of the diagonal and -WIN one place right.
    for r in range(n):
        left2 = -LOSS if r >= 2 else 0.0
        left1 = 0.0
        if r >= 2:
            f = left2 / diag[r - 2]
            left1 -= f * upper[r - 2]
            rhs[r] -= f * rhs[r - 2]
        if r >= 1 and left1 != 0.0:
            f = left1 / diag[r - 1]
            diag[r] -= f * upper[r - 1]
            rhs[r] -= f * rhs[r - 1]
    x = np.zeros((n + 1, 3))
    for r in range(n - 1, -1, -1):
        x[r] = (rhs[r] - upper[r] * x[r + 1]) / diag[r]
    start = -first
    low_end, next_end, spins = x[start]
    chances = np.zeros(top - (first - 2) + 1)
    chances[0], chances[1] = low_end, next_end
    chances[-1] = 1.0 - low_end - next_end
    return Outcome(unit, first - 2, chances, float(spins), float(spins) * 2 * unit)


# Bold play at a table limit is followed over every balance from the floor to the goal;
# past these many balances, or balances times spins, it is not (TooLarge).
BOLD_MOST_BALANCES = 1 << 22
BOLD_MOST_WORK = 1e9


def bold_play(
    unit: int, goal: int, max_loss: int, table_limit: int | None = None, negligible: float = 1e-17
) -> Outcome:
    """Bold play on two dozens (cents): each spin stakes, in whole units on each dozen,
    just enough to reach the goal with one win, or all that the loss limit still allows
    if that is less, and at a table limit never more than the limit allows; it stops
    once not even the starting stake 2u fits above the floor (or within the limit).
    Where the limit is at least every stake bold play places without it, it is the same
    session; else the stakes the limit cuts make it another (bold_play_at_a_limit)."""
    free, largest = bold_play_free(unit, goal, max_loss, negligible)
    if table_limit is None or largest <= table_limit:
        return free
    return bold_play_at_a_limit(unit, goal, max_loss, table_limit, negligible)


def bold_play_free(unit: int, goal: int, max_loss: int, negligible: float = 1e-17) -> tuple[Outcome, int]:
    """Bold play with no table limit, and the largest stake it places (cents). Every
    spin ends the session with a chance of 13/37 or more, so following the chance of
    each balance spin by spin ends within a few dozen spins; what is still playing when
    it falls below `negligible` is left out."""
    top = -(-goal // unit)
    live: dict[int, float] = {0: 1.0}
    finals: dict[int, float] = {}
    spins = wagered = 0.0
    largest = 0
    while live and sum(live.values()) >= negligible:
        after: dict[int, float] = {}
        for k, p in live.items():
            room = (k * unit + max_loss) // (2 * unit)  # stakes of 2u that fit above the floor
            chips = min(top - k, room)
            if k >= top or chips < 1:
                finals[k] = finals.get(k, 0.0) + p
                continue
            spins += p
            wagered += p * 2 * chips * unit
            largest = max(largest, 2 * chips * unit)
            for to, q in ((k + chips, WIN * p), (k - 2 * chips, LOSS * p)):
                after[to] = after.get(to, 0.0) + q
        live = after
    low, high = min(finals), max(finals)
    chances = np.zeros(high - low + 1)
    for k, p in finals.items():
        chances[k - low] += p
    return Outcome(unit, low, chances, spins, wagered), largest


def bold_play_at_a_limit(unit: int, goal: int, max_loss: int, table_limit: int, negligible: float = 1e-17) -> Outcome:
    """Bold play whose every stake is cut to the table limit (at most c = limit // 2u
    units on each dozen). A cut stake no longer reaches the goal with one win, so the
    session lasts hundreds of spins: the chance of every balance from the floor to the
    goal is followed spin by spin until less than `negligible` still plays. Between
    the floor and the goal, where the stake is the limit's c units, a spin moves every
    balance by +c or -2c at once (two shifted adds); the few balances near either end
    move one by one. TooLarge where that would follow too many balances or spins."""
    cap = table_limit // (2 * unit)
    top, bottom = -(-goal // unit), -(max_loss // unit)  # the goal; the lowest balance a stake can leave
    if cap < 1:
        return no_stake(unit)
    n = top - bottom + 1
    if n > BOLD_MOST_BALANCES:
        raise TooLarge(
            f"bold play at the table limit spans {n:,} balances of the base unit, more than the "
            f"{BOLD_MOST_BALANCES:,} followed here"
        )
    ks = np.arange(bottom, top + 1, dtype=np.int64)
    chips = np.minimum(np.minimum(top - ks, (ks * unit + max_loss) // (2 * unit)), cap)
    plays = (ks < top) & (chips >= 1)
    full = np.flatnonzero(plays & (chips == cap))  # one run of balances: room rises with k, top - k falls
    lo, hi = (int(full[0]), int(full[-1]) + 1) if len(full) else (0, 0)
    edge = np.flatnonzero(plays & (chips < cap))
    edge_chips = chips[edge]
    p = np.zeros(n)
    p[-bottom] = 1.0
    spins = wagered = 0.0
    played = 0
    while True:
        middle, ends = p[lo:hi].copy(), p[edge]
        mass = float(middle.sum() + ends.sum())
        if mass < negligible:
            break
        played += 1
        if played * n > BOLD_MOST_WORK:
            raise TooLarge(
                f"bold play at the table limit still plays {mass:.2g} of its sessions after "
                f"{played - 1:,} spins, more than followed here"
            )
        spins += mass
        wagered += 2 * unit * (cap * float(middle.sum()) + float(ends @ edge_chips))
        p[lo:hi] = 0.0
        p[edge] = 0.0
        p[lo + cap : hi + cap] += WIN * middle
        p[lo - 2 * cap : hi - 2 * cap] += LOSS * middle
        np.add.at(p, edge + edge_chips, WIN * ends)
        np.add.at(p, edge - 2 * edge_chips, LOSS * ends)
    ended = np.flatnonzero(~plays & (p > 0))
    return Outcome(
        unit, bottom + int(ended[0]), p[ended[0] : ended[-1] + 1] * ~plays[ended[0] : ended[-1] + 1], spins, wagered
    )


def nth_power(values: npt.NDArray[np.complex128], n: int) -> npt.NDArray[np.complex128]:
    """values ** n (n >= 0, whole) by repeated squaring: products alone. numpy's own `**`
    of complex numbers calls the C runtime's cpow from n = 100 on, whose rounding is each
    runtime's own (and which Wine 8's runtime lacks)."""
    result = np.ones_like(values)
    while n:
        if n & 1:
            result = result * values
        n >>= 1
        if n:
            values = values * values
    return result


def after_sessions(outcome: Outcome, n: int) -> tuple[int, Chances]:
    """The total profit of n sessions in a row: (low, chances) on the outcome's grid,
    the one-session distribution convolved with itself n times."""
    size = len(outcome.chances)
    total = n * (size - 1) + 1
    fft_size = 1 << (total - 1).bit_length()
    spectrum = nth_power(np.fft.rfft(outcome.chances, fft_size), n)
    chances = np.fft.irfft(spectrum, fft_size)[:total]
    chances[chances < 1e-16] = 0.0
    return n * outcome.low, chances


def total_quantiles(outcome: Outcome, n: int, shares: Iterable[float] = (0.05, 0.5, 0.95)) -> list[int]:
    """The total profit (cents) of n sessions in a row that is reached with each share:
    the smallest total t with P(total <= t) >= share."""
    low, chances = after_sessions(outcome, n)
    cumulative = np.cumsum(chances)
    return [int((low + np.searchsorted(cumulative, q * cumulative[-1])) * outcome.unit) for q in shares]


def chance_ahead(outcome: Outcome, n: int) -> float:
    """The chance that n sessions in a row end with more than they started with."""
    low, chances = after_sessions(outcome, n)
    ks = low + np.arange(len(chances))
    return float(chances[ks > 0].sum())


def changes_the_wallet(outcome: Outcome) -> bool:
    """Whether a session can end with another balance than it started with (one that
    cannot play, or ends at once, never does)."""
    profits = outcome.profits()
    return bool(outcome.chances[profits != 0].sum() > 0)


class TooLarge(ValueError):
    """A figure that would take more memory or time than the tools give it."""


def sessions_that_change_the_wallet(outcome: Outcome) -> Outcome:
    """The same session with the sessions that end where they started taken out and the
    rest scaled up to 1: a session that leaves the wallet where it was neither brings it
    nearer its floor nor its double."""
    changing = outcome.chances.copy()
    if 0 <= -outcome.low < len(changing):
        changing[-outcome.low] = 0.0
    changing /= changing.sum()
    return Outcome(outcome.unit, outcome.low, changing, outcome.spins, outcome.wagered)


def after_one_session(
    live: np.ndarray, span: int, profits: list[tuple[int, float]], kernel: np.ndarray | None, size: int
) -> np.ndarray:
    """The wallets' chances after one more session: entry i of `live` moved by every
    profit, by a shift for each (`profits`) or, where `kernel` is given, by the Fourier
    transform of the session's chances padded to `size`."""
    width = len(live)
    if kernel is None:
        after = np.zeros(width + span - 1)
        for k, p in profits:
            after[k : k + width] += p * live
        return after
    after = np.fft.irfft(np.fft.rfft(live, size) * kernel, size)[: width + span - 1]
    after[after < 1e-18] = 0.0
    return after


def wallet_lost_before_doubling(
    outcome: Outcome,
    wallet: int,
    need: int,
    negligible: float = 1e-12,
    max_width: int = 1 << 21,
    max_sessions: int = 100_000,
) -> float | None:
    """A wallet of `wallet` cents plays one session after another while it still holds
    `need` (the loss limit): the chance that it falls below that before it reaches twice
    its size. The wallet's chances are moved a session at a time until less than
    `negligible` is still playing: by a shift for each profit where the session has
    few, else by the Fourier transform. A session that ends where it started leaves
    the wallet where it was, so only the sessions that change it count (the others
    are taken out and the rest scaled up to 1); a wallet that no session changes is
    never lost and never doubles: None. A wallet of more than `max_width` units, or
    one still undecided after `max_sessions` sessions, is not followed (TooLarge)."""
    unit = outcome.unit
    bottom = -(-need // unit)  # the fewest units that still play
    top = -(-2 * wallet // unit)  # doubled from here up
    start = wallet // unit
    if start < bottom:
        return 1.0
    if start >= top:
        return 0.0
    if not changes_the_wallet(outcome):
        return None
    outcome = sessions_that_change_the_wallet(outcome)
    width = top - bottom  # playing wallets bottom .. top - 1
    if width + len(outcome.chances) > max_width:
        raise TooLarge(
            f"a wallet of {width:,} base units between its floor and its double is more than "
            f"{max_width:,} followed here"
        )
    low, span = outcome.low, len(outcome.chances)
    profits = [(int(k), float(outcome.chances[k])) for k in np.flatnonzero(outcome.chances)]
    size = 1 << (width + span - 2).bit_length()
    kernel = np.fft.rfft(outcome.chances, size) if len(profits) > 40 else None
    live = np.zeros(width)
    live[start - bottom] = 1.0
    lost = 0.0
    # After a session, entry i holds the wallet bottom + low + i.
    below, keep = max(0, -low), slice(-low, -low + width)
    played = 0
    while live.sum() >= negligible:
        played += 1
        if played > max_sessions:
            raise TooLarge(
                f"the wallet is still undecided after {max_sessions:,} sessions "
                f"({100 * live.sum():.2g} % of it still playing)"
            )
        after = after_one_session(live, span, profits, kernel, size)
        if low >= 0:
            live = np.zeros(width)
            live[low:] = after[: width - low]
        else:
            lost += float(after[:below].sum())
            live = after[keep].copy()
    return lost


# ------------------------------------------------------------------ what both tools show


def limit_words(d: Mapping[str, Any]) -> dict[str, float]:
    """The chance of a table-limit stop by the word the close names it, from the live
    solve: "Tied" while one target's share of the next stake is within the limit, else
    "Table Limit"."""
    tied = d["limit_tied_probability"]
    return {"Tied": tied, "Table Limit": max(0.0, d["limit_probability"] - tied)}


def live_outcome(d: Mapping[str, Any], base_unit: int, balance: int) -> Outcome:
    """A live distribution (tarvolen_odds.live_distribution of a session of this base unit
    and balance, cents) as an Outcome."""
    return Outcome.from_distribution(
        d["final_balance"], base_unit, balance, d["expected_spins"], 100 * d["expected_wagered"]
    )


def wallet_lost(outcome: Outcome, wallet: int, need: int) -> tuple[float | None, str | None]:
    """The chance that a wallet of `wallet` cents, played in sessions one after another
    while it holds `need` (the loss limit, cents), is lost before it doubles; or None and
    why it is not given."""
    try:
        lost = wallet_lost_before_doubling(outcome, wallet, need)
    except TooLarge as e:
        return None, f"not followed: {e}"
    if lost is None:
        return None, "never: no session changes the wallet, so it is never lost and never doubles"
    return lost, None


def best_of(rows: Sequence[Any], figure: str, tie: Callable[[Any], Any]) -> Any:
    """The row with the highest `figure` among those where it is known (ties go to `tie`'s
    larger value), or None where none is."""
    known = [r for r in rows if r.get(figure) is not None]
    return max(known, key=lambda r: (r[figure], tie(r)), default=None)
