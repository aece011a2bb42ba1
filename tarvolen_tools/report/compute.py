"""The risk report's figures, computed once into one value (`Report`) that the text, the
page and the pictures are rendered from. The headline is the live session the player
plays (`tarvolen_odds.live_distribution`, in the chosen mode, at the table limit);
beside it the simulated session that the host's 10000-session estimate measures
(`tarvolen_odds.exact`). Nothing here prints, draws or writes a file, but the
progress bar on stderr.
"""

import math
import random
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

import numpy as np
import tarvolen_odds

from tarvolen_tools import contract as hc
from tarvolen_tools import figures as pf
from tarvolen_tools import pace
from tarvolen_tools import strategy as lp
from tarvolen_tools.session import Session
from tarvolen_tools.strategy import Tarvolen

Z95 = 1.959964
ESTIMATE_SESSIONS = 10000  # what Tarvolen_Percentage plays for one estimate
SIMULATED_SESSIONS = 20000  # the report's own stand-in where the simulated session is not solved
LIVE_SESSIONS = 1000  # live sessions on the stand-in table where the live session is not solved
LIVE_SECONDS = 20.0  # ... or as many as are played in this time
SOLVE_SECONDS = 60.0  # the longest one exact solve may take
EXAMPLE_PATHS = 8
AHEAD_AFTER = (1, 10, 50, 100)
# Sessions back to back are followed on the grid of the base unit: the totals of the
# most sessions in a row take at most this many steps (some 130 MB of transforms).
MAX_TOTALS = 1 << 23
# The curve's points are bounded by count, whatever the chips' range: every cent where
# the range has no more, else this many spread evenly on a log scale.
MAX_CURVE_POINTS = 2500
# A point whose solve is estimated at most this is cheap; the cheap points together
# may take up to CHEAP_SECONDS (the dearer ones have the report's --curve-seconds).
CHEAP = 0.02
CHEAP_SECONDS = 10.0


@dataclass(frozen=True)
class Settings:
    """The session the report is of, and the report's own settings."""

    session: Session
    wallet: float
    seed: int
    trials: int
    spins_per_hour: float
    curve_seconds: float
    # The whole report's time: past it, sessions being played end (TooLong) and exact
    # solves are refused.
    max_seconds: float = math.inf

    # The session's amounts as the host passes them (int where whole, else float).
    @property
    def base_unit(self) -> float:
        return self.session.host_amounts[0]

    @property
    def balance(self) -> float:
        return self.session.host_amounts[1]

    @property
    def goal(self) -> float:
        return self.session.host_amounts[2]

    @property
    def max_loss(self) -> float:
        return self.session.host_amounts[3]

    @property
    def table_limit(self) -> float | None:
        return self.session.amount("table_limit")

    @property
    def mode(self) -> str:
        return self.session.mode

    @property
    def chips(self) -> tuple[float, ...]:
        return tuple(hc.host_amount(c) for c in self.session.chips)


class Progress:
    """A bar on stderr that names the step now running; its length is that of the list
    of steps it is given."""

    def __init__(self, steps: Sequence[str]) -> None:
        self.steps, self.total, self.done, self.running = list(steps), len(steps), 0, False

    def start(self, what: str) -> None:
        if self.running:
            self.done += 1
        self.running = True
        self._draw(what)

    def finish(self) -> None:
        self.done, self.running = self.total, False
        self._draw("done")
        sys.stderr.write("\n")

    def _draw(self, what: str) -> None:
        filled = int(30 * self.done / self.total)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (30 - filled)}] {self.done}/{self.total} {what:<48}")
        sys.stderr.flush()


def interval(p: float, n: int, z: float = Z95) -> tuple[float, float]:
    """Wilson score interval of a proportion."""
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return centre - half, centre + half


def not_played(chip: float, s: Settings) -> str | None:
    """Why a live session of these settings does not play this chip (a host amount) as
    its base unit, or None; judged in whole cents, as the session's amounts are."""
    c = s.session
    return hc.chip_not_played(hc.cents(chip), c.balance, c.goal, c.loss_limit, c.table_limit)


def refused_by_live(s: Settings) -> str | None:
    """Why a live session refuses these settings before it stakes, or None."""
    if s.max_loss > s.balance:
        return (
            f"a live session refuses a loss limit ({s.max_loss:g}) above the balance ({s.balance:g}): "
            "it stakes only money the balance holds"
        )
    return None


class Solves:
    """Every solve of the report, each done once: the live session (at the mode and the
    table limit) and the simulated one; a solve that is refused says why (ValueError)."""

    def __init__(self, s: Settings) -> None:
        self.s = s
        self.cache: dict = {}

    def _once(self, key: tuple, work: Callable[[], object]) -> object:
        if key not in self.cache:
            try:
                self.cache[key] = (work(), None)
            except (ValueError, MemoryError) as e:
                self.cache[key] = (None, str(e))
        value, why = self.cache[key]
        if why is not None:
            raise ValueError(why)
        return value

    def _amounts(self, bu: float) -> tuple:
        return bu, self.s.balance, self.s.goal, self.s.max_loss

    @staticmethod
    def _limit() -> dict:
        """A solve may take its 60 s, or what is left of the report's time if less."""
        return {"max_seconds": max(0.0, min(SOLVE_SECONDS, lp.seconds_left()))}

    def live(self, bu: float) -> dict:
        kw = {"mode": self.s.mode, "table_limit": self.s.table_limit}
        return self._once(("live", bu), lambda: tarvolen_odds.live(*self._amounts(bu), **kw, **self._limit()))  # type: ignore[return-value]

    def live_distribution(self, bu: float) -> dict:
        """The live distribution; its spin counts are left out where they would take too
        long (then "spins_note" says why)."""
        kw = {"mode": self.s.mode, "table_limit": self.s.table_limit}

        def work() -> dict:
            try:
                return tarvolen_odds.live_distribution(*self._amounts(bu), **kw, **self._limit())
            except ValueError as e:
                if "spins=False" not in str(e) and "spin" not in str(e):
                    raise
                d = tarvolen_odds.live_distribution(*self._amounts(bu), spins=False, **kw, **self._limit())
                d["spins_note"] = str(e)
                return d

        return self._once(("live_distribution", bu), work)  # type: ignore[return-value]

    def live_cost(self, bu: float) -> float:
        try:
            kw = {"mode": self.s.mode, "table_limit": self.s.table_limit}
            return tarvolen_odds.live_cost(*self._amounts(bu), **kw)["seconds"]
        except ValueError:
            return math.inf

    def exact(self, bu: float, fall: float | None = None) -> dict:
        """The simulated session's exact odds (what the host's estimate measures)."""
        return self._once(
            ("exact", bu, fall), lambda: tarvolen_odds.exact(*self._amounts(bu), fall=fall, **self._limit())
        )  # type: ignore[return-value]

    def simulated(self, bu: float) -> float:
        """The simulated session's chance from SIMULATED_SESSIONS sessions of the module."""
        work = lambda: lp.simulated_share(SIMULATED_SESSIONS, 11, *self._amounts(bu))  # noqa: E731
        return self._once(("simulated", bu), work)  # type: ignore[return-value]

    def chance(self, bu: float) -> tuple[float | None, bool, str | None]:
        """The live session's (chance of the goal, exact?, why not exact) for base unit
        bu; None where it cannot be solved exactly (the caller says what stands in)."""
        try:
            return self.live(bu)["probability"], True, None
        except ValueError as e:
            return None, False, str(e)


@dataclass
class Chip:
    chip: float
    not_played: str | None  # why a live session does not play it, or None
    chance: float | None  # the live session's chance of the goal
    exact: bool
    profit: float | None  # the live session's expected profit
    why: str | None = None  # why it is not solved exactly
    simulated_exact: float | None = None  # the simulated session's exact chance


@dataclass
class Headline:
    """The live session of the setting: exact (`odds`, the live distribution) or, where
    it cannot be solved, `sessions` live sessions on the stand-in table."""

    odds: dict | None
    why_not_exact: str | None
    refused: str | None  # why a live session refuses the setting
    outcome: pf.Outcome | None
    sessions: int = 0
    won_share: float | None = None
    words: dict = field(default_factory=dict)  # outcome word: share of the sessions played
    won_interval: tuple[float, float] | None = None  # 95 % of won_share
    final: "FinalBalances | None" = None  # the exact distribution's final balances
    spins_p99: int | None = None  # the spin by which 99 % of sessions have ended (exact)
    pace: "pace.Pace | None" = None  # the spins staked and drawn and the time at the table (exact)
    limit_words: dict = field(default_factory=dict)  # the chance of a table-limit stop by its close word
    played: tuple = ()  # (word, money made, spins drawn) of each live session played where not exact


@dataclass(frozen=True)
class Group:
    """Some of the final balances: their share, and the lowest, highest and mean of those
    with a chance above 0 (None where there are none)."""

    share: float
    low: float | None
    high: float | None
    mean: float | None


@dataclass(frozen=True)
class FinalBalances:
    """The live session's final balances as the report draws them: each entry's balance
    and chance, which of them reach the goal, which end short of it and away from the
    start (the loss limit's, and with a table limit the limit's, stops), and that group."""

    balances: np.ndarray
    chances: np.ndarray
    reached: np.ndarray
    short: np.ndarray
    short_group: Group
    limit_ends: bool


@dataclass
class Beside:
    """The simulated session: exact, or simulated; and the host's own estimate."""

    odds: dict | None
    why_not_exact: str | None
    simulated_share: float | None
    estimate: float  # Tarvolen_Percentage, percent
    estimate_interval: tuple[float, float]
    falls: list | str  # the deepest fall from the session's own high, or why not solved
    simulated_interval: tuple[float, float] | None = None  # 95 % of simulated_share


@dataclass
class Search:
    chips: list  # of Chip
    best: float | None  # the best played chip by the live session's exact odds
    picked: float
    picked_pct: float
    estimates: dict  # chip: the search's 10000-session estimate (percent)
    worse_share: float | None  # the binomial model's share of searches that pick worse
    estimate_intervals: dict = field(default_factory=dict)  # chip: 95 % of its estimate (shares)
    best_by_profit: float | None = None  # the best played chip by the live session's expected profit


@dataclass
class Curve:
    points: list
    chances: list  # (chance, exact?) per point
    dense_from: float | None
    not_played_from: float | None  # base units above this are not played (where a chip lies above it)


@dataclass
class Plain:
    outcomes: dict  # name: pf.Outcome
    figures: dict  # name: pf.Figures
    ahead: dict  # name: {n: chance of being ahead after n sessions}
    back_to_back_why: str | None
    wallet_lost: dict  # name: the wallet's line
    totals: dict = field(default_factory=dict)  # name: {n: total profit of n sessions at 5 %, 50 %, 95 % (cents)}
    total_bins: dict = field(default_factory=dict)  # n: TotalBins of the total of n live sessions in a row
    left_out: dict = field(default_factory=dict)  # name: why that way of playing is not shown
    at_the_limit: "PlainAtTheLimit | None" = None


@dataclass(frozen=True)
class PlainAtTheLimit:
    """How the table limit meets the plain ways (host units): flat bets' one stake and
    whether the limit allows it; the largest stake bold play places with no limit, and
    the stake the limit cuts it to (None where the limit cuts nothing, or there is none)."""

    flat_stake: float
    flat_allowed: bool
    bold_largest_free: float
    bold_cut_to: float | None


@dataclass(frozen=True)
class Close:
    """How often a session closes with one of the close's words, and the money such a
    session makes on average (None where too few sessions close so for a mean)."""

    word: str
    chance: float
    mean_money: float | None
    # "Tied" or "Table Limit" with money made or lost: the table limit stopped such sessions
    # away from the starting balance (a stop at the loss floor there is "Lost").
    limit_stops: bool


@dataclass(frozen=True)
class BottomLine:
    """What a player reads first: how sessions close, the money a session and ten in a
    row make on average, the worst loss, and the time at the table. Exact from the live
    distribution, or, where it is not solved, from the live sessions played (`sessions`)."""

    exact: bool
    sessions: int  # live sessions played, where not exact
    closes: list  # of Close, in the close's order
    money: float | None  # a session's expected (or mean) money
    money_ten: float | None  # ten sessions in a row
    ahead_after_ten: float | None  # the chance ten sessions in a row end ahead (exact)
    worst_loss: float | None  # the largest loss at least 1 session in `one_in` reaches (None: fewer lose)
    worst_chance: float | None  # the chance of losing worst_loss or more
    most_lost: float | None  # the most any session loses (None: none lose)
    lose_most: float | None  # the chance of losing at least most_of_limit
    most_of_limit: float
    spins: float | None  # spins drawn, the wait's included
    seconds: float | None  # time at the table
    why_not_exact: str | None = None
    refused: str | None = None  # why a live session refuses the settings
    no_play: str | None = None  # why the session places no stake
    one_in: int = 1000  # the worst loss's rule: 1 session in this many


@dataclass
class Report:
    settings: Settings
    headline: Headline
    beside: Beside
    search: Search
    curve: Curve
    plain: Plain
    paths: list  # of lp.LiveSession, or a str saying why there are none
    why_no_play: str | None
    steps: list = field(default_factory=list)
    most_of_limit: float = 0.0  # the smallest loss that is "most of the loss limit" (host units)
    bottom: BottomLine | None = None


def why_no_play(s: Settings) -> str | None:
    """Why a session of these settings places no stake at all, or None when it plays."""
    stake = round(2 * s.base_unit, 2)
    if s.goal <= 0:
        return f"it ends at once: a goal of {s.goal:g} is reached before any spin"
    if stake > s.max_loss:
        return f"it cannot play: its first stake {stake:g} is above the loss limit {s.max_loss:g}"
    if s.table_limit is not None and stake > s.table_limit:
        return f"it cannot play: its first stake {stake:g} is above the table limit {s.table_limit:g}"
    return None


def outcome_of(d: dict, s: Settings) -> pf.Outcome:
    return pf.live_outcome(d, s.session.base_unit, s.session.balance)


def solve_headline(s: Settings, solves: Solves) -> Headline:
    """The live session exactly, or LIVE_SESSIONS of it on the stand-in table."""
    refused = refused_by_live(s)
    try:
        d = solves.live_distribution(s.base_unit)
        outcome = outcome_of(d, s)
        ends = d.get("ends_at_spin")
        return Headline(
            d,
            None,
            refused,
            outcome,
            final=final_balances(outcome, s, d["limit_probability"] > 0),
            spins_p99=spins_percentile(ends, 0.99) if ends else None,
            pace=pace.of_live(d, s.session.wait, 3600 / s.spins_per_hour),
            limit_words=pf.limit_words(d),
        )
    except ValueError as e:
        why = str(e)
    if refused:
        return Headline(None, why, refused, None)
    amounts = (s.base_unit, s.balance, s.goal, s.max_loss)
    sessions = lp.live_sessions(LIVE_SESSIONS, s.seed, *amounts, mode=s.mode, table_limit=s.table_limit)
    played, began = [], time.monotonic()
    for session in sessions:  # long sessions: as many as LIVE_SECONDS allow (at least one)
        played.append(session)
        if time.monotonic() - began > LIVE_SECONDS:
            break
    words = {w: sum(p.word == w for p in played) / len(played) for w in hc.OUTCOME_WORDS}
    return Headline(
        None,
        why,
        refused,
        None,
        len(played),
        words["Won"],
        words,
        won_interval=interval(words["Won"], len(played)),
        played=tuple((p.word, round(p.balances[-1] - s.balance, 2), p.drawn) for p in played),
    )


def spins_percentile(ends: Sequence[float], share: float) -> int | None:
    """The first spin by which at least `share` of the sessions have ended."""
    cumulative = 0.0
    for k, p in enumerate(ends):
        cumulative += p
        if cumulative >= share:
            return k
    return None


def final_balances(outcome: pf.Outcome, s: Settings, limit_ends: bool) -> FinalBalances:
    """The final balances of the exact distribution, grouped as the report draws them.
    A session that stops at the loss limit at the starting balance closes "Tied", so the
    sessions short of the goal are those that end away from the start."""
    c = s.session
    profits = outcome.profits()
    balances = (c.balance + profits) / 100
    reached = profits >= c.goal
    short = (profits < c.goal) & (profits != 0)
    return FinalBalances(balances, outcome.chances, reached, short, group(balances, outcome.chances, short), limit_ends)


def group(balances: np.ndarray, chances: np.ndarray, where: np.ndarray) -> Group:
    """The share, range and mean of the balances `where` holds, read off the entries whose
    chance is above 0 (the grid between them holds balances no session ends at)."""
    where = where & (chances > 0)
    share = float(chances[where].sum())
    if share <= 0:
        return Group(0.0, None, None, None)
    mean = float(chances[where] @ balances[where]) / share
    return Group(share, float(balances[where].min()), float(balances[where].max()), mean)


def solve_beside(s: Settings, solves: Solves) -> Beside:
    """The simulated session exactly (or simulated), and the host's own estimate."""
    try:
        odds, why, share = solves.exact(s.base_unit), None, None
    except ValueError as e:
        odds, why, share = None, str(e), solves.simulated(s.base_unit)
    with lp.seeded_wheel(s.seed):
        estimate = Tarvolen.Tarvolen_Percentage(s.base_unit, s.balance, s.goal, s.max_loss, None, True)
    low, high = interval(estimate / 100, ESTIMATE_SESSIONS)
    try:
        falls: list | str = fall_quantiles(solves, s.base_unit)
    except ValueError as e:
        falls = str(e)
    simulated = None if share is None else interval(share, SIMULATED_SESSIONS)
    return Beside(odds, why, share, estimate, (low, high), falls, simulated)


def fall_quantiles(solves: Solves, bu: float, shares: tuple = (0.5, 0.01)) -> list:
    """For each share q, the deepest fall f (a multiple of the base unit) that a simulated
    session reaches with a chance of at least q, from the chain: the chance of a fall of
    f or more falls as f grows, so a binary search over f finds it."""
    step = round(bu * 100)
    top = (solves.s.session.goal + solves.s.session.loss_limit) // step + 1

    def chance(k: int) -> float:
        return solves.exact(bu, fall=k * step / 100)["fall_probability"] if k > 0 else 1.0

    result = []
    for q in shares:
        lo, hi = 0, top  # chance(lo) >= q > chance(hi)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if chance(mid) >= q else (lo, mid)
        result.append(lo * step / 100)
    return result


def chip_row(c: float, s: Settings, solves: Solves) -> Chip:
    why_not = not_played(c, s)
    if why_not:
        return Chip(c, why_not, None, True, None)
    p, is_exact, why = solves.chance(c)
    if not is_exact:
        return Chip(c, None, None, False, None, why)
    try:
        sim = solves.exact(c)["probability"]
    except ValueError:
        sim = None
    return Chip(c, None, p, True, solves.live(c)["expected_profit"], None, sim)


def worse_share(rows: list, best: float | None, trials: int, rng: random.Random) -> float | None:
    """How often noisy estimates pick a worse chip than the best for the live session:
    each chip's estimate is a binomial draw around the simulated session's exact chance
    (what the estimate measures); a chip the live session does not play counts as worse."""
    if best is None:
        return None
    live = {r.chip: (r.chance if r.exact and not r.not_played else -1.0) for r in rows}
    sim = {r.chip: r.simulated_exact or 0.0 for r in rows}
    known = [r for r in rows if r.simulated_exact is not None or r.not_played]
    worse = 0
    for _ in range(trials):
        draws = [rng.binomialvariate(ESTIMATE_SESSIONS, sim[r.chip]) if sim[r.chip] > 0 else 0 for r in known]
        pick = known[draws.index(max(draws))].chip
        worse += live[pick] < live[best] - 1e-12
    return worse / trials


def solve_search(s: Settings, solves: Solves) -> Search:
    rows = [chip_row(c, s, solves) for c in s.chips]
    played = [r for r in rows if r.exact and not r.not_played]
    order = list(s.chips)
    best = max(played, key=lambda r: (r.chance, -order.index(r.chip))).chip if played else None
    picked, picked_pct, estimates = lp.search_with_its_estimates(s.chips, s.balance, s.goal, s.max_loss, s.seed + 1)
    by_profit = pf.best_of([vars(r) for r in played], "profit", lambda r: -order.index(r["chip"]))
    return Search(
        rows,
        best,
        picked,
        picked_pct,
        estimates,
        worse_share(rows, best, s.trials, random.Random(s.seed)),
        {chip: interval(e / 100, ESTIMATE_SESSIONS) for chip, e in estimates.items()},
        None if by_profit is None else by_profit["chip"],
    )


def wallet_figure(outcome: pf.Outcome, wallet: int, need: int) -> str:
    """The wallet's line of the report: the chance it is lost before it doubles, or why
    there is none."""
    lost, why = pf.wallet_lost(outcome, wallet, need)
    return f"{100 * lost:.2f} %" if lost is not None else str(why)


def solve_plain(s: Settings, headline: Headline) -> Plain:
    """The same goal chased by flat bets and by bold play, and sessions back to back,
    from exact distributions (none where the live session is not solved exactly)."""
    if headline.outcome is None:
        return Plain({}, {}, {}, None, {})
    goal_c, loss_c = s.session.goal, s.session.loss_limit
    ways, left_out = plain_ways(s)
    outcomes = {"Tarvolen": headline.outcome, **ways}
    figures = {name: pf.figures(o, goal_c, loss_c, s.spins_per_hour) for name, o in outcomes.items()}
    drawn = sorted(set(range(1, 11)) | set(range(15, max(AHEAD_AFTER) + 1, 5)) | set(AHEAD_AFTER))
    widest = max(len(o.chances) for o in outcomes.values()) * max(AHEAD_AFTER)
    why = (
        f"not followed: the totals of {max(AHEAD_AFTER)} sessions span {widest:,} steps of the base "
        f"unit, more than the {MAX_TOTALS:,} followed here"
        if widest > MAX_TOTALS
        else None
    )
    ahead = {} if why else {name: {n: pf.chance_ahead(o, n) for n in drawn} for name, o in outcomes.items()}
    wallet = {name: wallet_figure(o, round(s.wallet * 100), loss_c) for name, o in outcomes.items()}
    totals = {} if why else {name: {n: pf.total_quantiles(o, n) for n in (10, 100)} for name, o in outcomes.items()}
    total_bins = {} if why else {n: binned_totals(headline.outcome, n) for n in (10, 100)}
    return Plain(outcomes, figures, ahead, why, wallet, totals, total_bins, left_out, plain_at_the_limit(s))


# The total of sessions back to back is drawn in bins of one width: about this many
# across the totals that hold all but VIEW_TAIL of the chance at each end.
TOTAL_BINS = 30
VIEW_TAIL = 0.0005


@dataclass(frozen=True)
class TotalBins:
    """The exact total profit of n sessions in a row, summed into bins of one width (host
    units): bin i holds the totals above edges[i] up to edges[i + 1], so that no bin
    holds both totals ahead and totals that are not. `view` is the range of the bins
    that hold all but VIEW_TAIL of the chance at each end."""

    width: float
    edges: np.ndarray
    chances: np.ndarray
    view: tuple[float, float]

    @property
    def ahead(self) -> np.ndarray:
        """Which bins hold totals above 0 (the sessions ahead)."""
        return self.edges[:-1] >= 0


def nice_steps(at_least: float) -> int:
    """The smallest of 1, 2, 5, 10, 20, 50, ... that is at least `at_least`."""
    scale = 10 ** max(0, math.floor(math.log10(max(at_least, 1.0))))
    return next(m * scale for m in (1, 2, 5, 10) if m * scale >= at_least)


def binned_totals(outcome: pf.Outcome, n: int, bins: int = TOTAL_BINS) -> TotalBins:
    """The total of n sessions in a row in bins of a whole number of the outcome's grid
    steps (a round number of them), so that every bin holds as many totals as the next."""
    low, chances = pf.after_sessions(outcome, n)
    ks = low + np.arange(len(chances))
    cumulative = np.cumsum(chances)
    first, last = (int(ks[np.searchsorted(cumulative, q * cumulative[-1])]) for q in (VIEW_TAIL, 1 - VIEW_TAIL))
    steps = nice_steps((last - first) / bins)
    held = chances > 0
    index = -(-ks[held] // steps)  # bin b holds the totals above (b - 1) * steps up to b * steps
    summed = np.bincount(index - index.min(), weights=chances[held])
    to_host = steps * outcome.unit / 100
    edges = (index.min() - 1 + np.arange(len(summed) + 1)) * to_host
    view = ((-(-first // steps) - 1) * to_host, -(-last // steps) * to_host)
    return TotalBins(to_host, edges, summed, view)


def plain_ways(s: Settings) -> tuple[dict, dict]:
    """Flat bets and bold play chasing the session's goal with its loss limit, each
    staking within the table limit: (name: outcome, name: why that way is left out)."""
    c = s.session
    ways = {f"flat bets of {2 * s.base_unit:g}": pf.flat_bets(c.base_unit, c.goal, c.loss_limit, c.table_limit)}
    left_out = {}
    try:
        ways["bold play"] = pf.bold_play(c.base_unit, c.goal, c.loss_limit, c.table_limit)
    except pf.TooLarge as e:
        left_out["bold play"] = f"not solved at the table limit of {s.table_limit:g}, which cuts its stakes: {e}"
    return ways, left_out


def plain_at_the_limit(s: Settings) -> PlainAtTheLimit:
    """Flat bets' stake and whether the table limit allows it; the largest stake bold
    play places with no limit, and what the limit cuts its stakes to where it is below."""
    c = s.session
    _, largest = pf.bold_play_free(c.base_unit, c.goal, c.loss_limit)
    limit = c.table_limit
    cut = None if limit is None or largest <= limit else 2 * c.base_unit * (limit // (2 * c.base_unit))
    return PlainAtTheLimit(
        hc.host_amount(2 * c.base_unit),
        limit is None or 2 * c.base_unit <= limit,
        hc.host_amount(largest),
        None if cut is None else hc.host_amount(cut),
    )


def curve_candidates(lo_c: int, hi_c: int, count: int = MAX_CURVE_POINTS) -> tuple[list, bool]:
    """(cents, every cent?): the cents from lo_c to hi_c, or `count` of them spread on a
    log scale where there are more."""
    if hi_c - lo_c + 1 <= count:
        return list(range(lo_c, hi_c + 1)), True
    ratio = hi_c / lo_c
    return sorted({min(hi_c, max(lo_c, round(lo_c * ratio ** (i / (count - 1))))) for i in range(count)}), False


def curve_points(
    solves: Solves, lo: float, hi: float, marked: Sequence[float], budget: float
) -> tuple[list, float | None]:
    """Base units for the curve of the live session's chance: every cent from lo to hi
    whose solve is cheap (the curve jumps from one cent to the next), the marked ones
    always, and in the dearer part a cent every 5 while the estimated time allows.
    Where lo to hi holds more than MAX_CURVE_POINTS cents, that many spread over it
    stand in for every cent (and are drawn as samples)."""
    cents, every_cent = curve_candidates(math.ceil(lo * 100 - 1e-9), math.floor(hi * 100 + 1e-9))
    cost = {c: solves.live_cost(c / 100) for c in cents}
    spent = sum(solves.live_cost(m) for m in marked if math.isfinite(solves.live_cost(m)))
    chosen = set()
    for c in sorted((c for c in cents if cost[c] <= CHEAP), key=cost.get):  # type: ignore[arg-type]
        if spent + cost[c] > CHEAP_SECONDS:
            break
        chosen.add(c)
        spent += cost[c]
    every = sorted(chosen)
    dearer = (c for c in cents if (c % 5 == 0 or not every_cent) and c not in chosen)
    for c in sorted(dearer, key=cost.get):  # type: ignore[arg-type]
        if spent + cost[c] > budget:
            break
        chosen.add(c)
        spent += cost[c]
    points = sorted({c / 100 for c in chosen} | set(marked))
    return points, (every[0] / 100 if every and every_cent else None)


def solve_curve(s: Settings, solves: Solves, search: Search) -> Curve:
    """The live session's chance over the base units from the smallest chip to the
    largest that a live session plays; those above it are not played."""
    span = [c for c in (*s.chips, s.base_unit) if not not_played(c, s)]
    dropped = [c for c in (*s.chips, s.base_unit) if not_played(c, s)]
    if not span:
        return Curve([], [], None, None)
    points, dense_from = curve_points(solves, min(span), max(span), span, s.curve_seconds)
    points = [b for b in points if not not_played(b, s)]
    by_chip = {r.chip: r for r in search.chips}
    chances = []
    for b in points:
        p, is_exact, _ = solves.chance(b)
        if not is_exact:
            estimate = search.estimates.get(b)
            p = estimate / 100 if estimate is not None and b in by_chip else solves.simulated(b)
        chances.append((p, is_exact))
    return Curve(points, chances, dense_from, largest_played(s) if any(c > max(span) for c in dropped) else None)


def largest_played(s: Settings) -> float:
    """The largest base unit a live session of these settings plays: at most the goal,
    the balance and the loss limit, and twice it at most the table limit."""
    bounds = [s.goal, s.balance, s.max_loss]
    return min(bounds if s.table_limit is None else [*bounds, s.table_limit / 2])


def example_paths(s: Settings) -> list | str:
    """A few live sessions on the stand-in table, each with its balance spin by spin."""
    refused = refused_by_live(s)
    if refused:
        return f"none: {refused}"
    amounts = (s.base_unit, s.balance, s.goal, s.max_loss)
    return list(lp.live_sessions(EXAMPLE_PATHS, s.seed, *amounts, mode=s.mode, table_limit=s.table_limit))


def compute(s: Settings) -> Report:
    """Every figure of the report, one step after another on the progress bar."""
    solves = Solves(s)
    found: dict = {}
    steps: list[tuple[str, Callable[[], None]]] = [
        (
            f"the live session ({s.mode}) at base unit {s.base_unit:g}",
            lambda: found.update(headline=solve_headline(s, solves)),
        ),
        ("the simulated session and the 10000-session estimate", lambda: found.update(beside=solve_beside(s, solves))),
        ("every chip, and the search over them", lambda: found.update(search=solve_search(s, solves))),
        ("flat bets, bold play, sessions back to back", lambda: found.update(plain=solve_plain(s, found["headline"]))),
        ("the curve of the chance by base unit", lambda: found.update(curve=solve_curve(s, solves, found["search"]))),
        ("example live sessions on the stand-in table", lambda: found.update(paths=example_paths(s))),
    ]
    progress = Progress([label for label, _ in steps])
    with lp.time_limit(s.max_seconds):
        for label, step in steps:
            progress.start(label)
            step()
    progress.finish()
    return Report(
        s,
        why_no_play=why_no_play(s),
        steps=[label for label, _ in steps],
        most_of_limit=hc.host_amount(hc.most_of_limit(s.session.loss_limit)),
        bottom=bottom_line(s, found["headline"], found["plain"]),
        **found,
    )


# ------------------------------------------------------------------ the bottom line

# The worst loss the bottom line names: the largest loss that at least 1 session in this
# many reaches, with the chance of that loss or more.
WORST_ONE_IN = 1000
# A close word this rare has no mean money worth giving (its mean would be noise).
RARE_FOR_A_MEAN = 1e-9


def bottom_line(s: Settings, headline: Headline, plain: Plain) -> BottomLine:
    """The report's first lines, from the live session's exact distribution, or from
    the live sessions played where it is not solved."""
    extra = {
        "most_of_limit": hc.host_amount(hc.most_of_limit(s.session.loss_limit)),
        "why_not_exact": headline.why_not_exact,
        "refused": headline.refused,
        "no_play": why_no_play(s),
        "one_in": WORST_ONE_IN,
    }
    if headline.odds is not None and headline.outcome is not None:
        return exact_bottom_line(headline, plain, extra)
    return played_bottom_line(headline, extra, 3600 / s.spins_per_hour)


def exact_bottom_line(headline: Headline, plain: Plain, extra: dict) -> BottomLine:
    d, outcome = headline.odds, headline.outcome
    assert d is not None and outcome is not None
    closes = []
    for word in hc.OUTCOME_WORDS:
        chance = d["outcomes"][word]
        mean = d["outcome_profit"][word] / chance if chance >= RARE_FOR_A_MEAN else None
        closes.append(Close(word, chance, mean, limit_stops(word, mean)))
    worst = worst_loss(outcome)
    lowest = outcome.profits()[outcome.chances > 0].min()
    ahead = plain.ahead.get("Tarvolen", {}).get(10)
    p = headline.pace
    return BottomLine(
        exact=True,
        sessions=0,
        closes=closes,
        money=d["expected_profit"],
        money_ten=10 * d["expected_profit"],
        ahead_after_ten=ahead,
        worst_loss=None if worst is None else hc.host_amount(worst[0]),
        worst_chance=None if worst is None else worst[1],
        most_lost=hc.host_amount(int(-lowest)) if lowest < 0 else None,
        lose_most=d["lose_most_probability"],
        spins=None if p is None else p.drawn,
        seconds=None if p is None else p.seconds,
        **extra,
    )


def limit_stops(word: str, mean: float | None) -> bool:
    """Whether sessions closing with this word were stopped by the table limit away from
    the start: "Tied" and "Table Limit" at the start make no money."""
    return word in ("Table Limit", "Tied") and mean is not None and round(mean, 2) != 0


def worst_loss(outcome: pf.Outcome, one_in: int = WORST_ONE_IN) -> tuple[int, float] | None:
    """(loss, chance): the largest loss (cents) that at least 1 session in `one_in`
    reaches, and the chance of that loss or more; None where fewer lose money at all."""
    profits, below = outcome.profits(), np.cumsum(outcome.chances)  # below[i]: P(profit <= profits[i])
    i = int(np.searchsorted(below, 1 / one_in))
    if i >= len(profits) or profits[i] >= 0:
        return None
    return int(-profits[i]), float(below[i])


def played_bottom_line(headline: Headline, extra: dict, spin_seconds: float) -> BottomLine:
    """From the live sessions played: the share of each word and the mean money of its
    sessions, the mean money, the worst loss among them and their mean time."""
    played = headline.played
    n = len(played)
    closes = []
    for word in hc.OUTCOME_WORDS:
        nets = [net for w, net, _ in played if w == word]
        mean = sum(nets) / len(nets) if nets else None
        closes.append(Close(word, len(nets) / n if n else 0.0, mean, limit_stops(word, mean)))
    money = sum(net for _, net, _ in played) / n if n else None
    worst = min((net for _, net, _ in played), default=0.0)
    spins = sum(drawn for _, _, drawn in played) / n if n else None
    return BottomLine(
        exact=False,
        sessions=n,
        closes=closes if n else [],
        money=money,
        money_ten=None if money is None else 10 * money,
        ahead_after_ten=None,
        worst_loss=-worst if worst < 0 else None,
        worst_chance=None,
        most_lost=-worst if worst < 0 else None,
        lose_most=None,
        spins=spins,
        seconds=None if spins is None else spins * spin_seconds,
        **extra,
    )
