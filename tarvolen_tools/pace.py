"""What a session costs in time at the table: the spins it stakes, the spins its wait
holds the bet through, and the time both take at the host's pace.

No chance depends on the wait, but the time does. Before every bet placed with the
balance at its high (the session's first, and the one after every win that regains the
high) the session waits for `wait` results in a row outside both targets. Whatever the
targets, a result misses both with the chance 13/37 (the third dozen or column, or
zero). From a streak of k misses, the spins drawn until the streak is `wait` long are
(q^-wait - q^-k) / (1 - q). The bet is placed on the spin after the streak, so every
spin drawn either carries a stake or is waited through.

How a wait starts depends on the casino's table:
- at most tables the first wait starts with the misses already in a row among the
  table's latest results (k = j with the chance q^j (1 - q), j < wait; k = wait with
  q^wait), which comes to (q^-wait - 1) / (1 - q) - wait; a later wait first counts the
  winning number that regained the high, against the targets moved on by one: those
  keep one of the two, so that number misses with the chance 1/2 and no spin is drawn
  for it;
- at "Stake_us" the first wait counts the newest result alone (a miss with the chance
  q), which comes to (q^-wait - 2 + q) / (1 - q); a later wait counts only results
  that come after it starts, from k = 0.
"""

import math
from dataclasses import dataclass
from typing import Any

from tarvolen_tools import session

MISS = 13 / 37
# The host's pace: a round of the table, betting open 15 s and the ball 10 s.
SPIN_SECONDS = 25.0
# A wait whose expected time at the table passes this is refused.
MOST_SECONDS = 24 * 3600.0
MOST_TIME_WORDS = "a day"
# Below the log of the largest float, with room for the sums made of it.
LARGEST_EXPONENT = 700.0
# The longest solve a wait's check makes: the explorer's own bound on a solve, so that
# every face can tell the same waits.
SOLVE_SECONDS = 60.0
# The casino whose table shows only its newest result to the wait.
NEWEST_ONLY = "Stake_us"


def _streak_draws(wait: int) -> float:
    """q^-wait, or infinity where a float cannot hold it (a wait of some 670 or more)."""
    if wait * -math.log(MISS) > LARGEST_EXPONENT:
        return math.inf
    return float(MISS**-wait)


def first_wait_draws(wait: int, casino: str = "") -> float:
    """The expected spins drawn through the session's first wait."""
    if wait <= 0:
        return 0.0
    if casino == NEWEST_ONLY:
        return (_streak_draws(wait) - 2 + MISS) / (1 - MISS)
    return (_streak_draws(wait) - 1) / (1 - MISS) - wait


def later_wait_draws(wait: int, casino: str = "") -> float:
    """The expected spins drawn through a wait after a win that regained the high."""
    if wait <= 0:
        return 0.0
    if casino == NEWEST_ONLY:
        return (_streak_draws(wait) - 1) / (1 - MISS)
    return (_streak_draws(wait) - (1 + 1 / MISS) / 2) / (1 - MISS)


@dataclass(frozen=True)
class Pace:
    """The expected spins of a session: staked, and drawn (staked plus waited through);
    and the expected time at the table, in seconds."""

    staked: float
    drawn: float
    seconds: float
    spin_seconds: float = SPIN_SECONDS

    @property
    def waited(self) -> float:
        return self.drawn - self.staked


def pace(
    expected_spins: float, bets_at_high: float, wait: int, spin_seconds: float = SPIN_SECONDS, casino: str = ""
) -> Pace:
    """From the exact solve's expected spins and bets at the high."""
    waits = 0.0
    if bets_at_high > 0 and wait > 0:
        waits = first_wait_draws(wait, casino)
        if bets_at_high > 1:  # (never 0 times an infinite wait)
            waits += (bets_at_high - 1) * later_wait_draws(wait, casino)
    drawn = expected_spins + waits
    return Pace(staked=expected_spins, drawn=drawn, seconds=drawn * spin_seconds, spin_seconds=spin_seconds)


def of_live(d: dict[str, Any], wait: int, spin_seconds: float = SPIN_SECONDS, casino: str = "") -> Pace:
    """The pace of a session from `tarvolen_odds.live(...)`'s figures."""
    return pace(d["expected_spins"], d["expected_bets_at_high"], wait, spin_seconds, casino)


def duration_words(seconds: float) -> str:
    """A time at the table as a player reads it: "47 min", "6:33 h", "3.4 days"."""
    if seconds <= 0:
        return "no time"
    if seconds < 3600:
        return f"{max(1, round(seconds / 60))} min"
    if seconds < 48 * 3600:
        minutes = round(seconds / 60)
        return f"{minutes // 60}:{minutes % 60:02d} h"
    if math.isinf(seconds):
        return "longer than any figure can say"
    days = seconds / 86400
    if days < 1e6:
        return f"{days:,.1f} days"
    return f"{days / 365.25:.1e} years"


def words(p: Pace) -> str:
    """The pace in one phrase, for every front end."""
    if p.drawn <= 0:
        return "no spin staked or drawn: the session places no bet"
    time = f"about {duration_words(p.seconds)} at the table at {p.spin_seconds:.3g} s a spin"
    if p.drawn == p.staked:
        return f"{p.staked:,.1f} spins staked, {time}"
    return f"{p.staked:,.1f} spins staked, {p.drawn:,.1f} drawn with those the wait holds the bet through, {time}"


def longest_wait(
    expected_spins: float, bets_at_high: float, spin_seconds: float = SPIN_SECONDS, casino: str = ""
) -> int:
    """The longest wait whose expected time at the table stays within the bound."""
    wait = 0
    while (
        wait < session.MAX_WAIT
        and pace(expected_spins, bets_at_high, wait + 1, spin_seconds, casino).seconds <= MOST_SECONDS
    ):
        wait += 1
    return wait


def refusal(s: session.Session, named: str, spin_seconds: float = SPIN_SECONDS, casino: str = "") -> str | None:
    """Why a session's wait is refused, in one sentence naming the field as the source
    spells it ("--wait", "The wait", "The saved wait"); None when the wait keeps the
    session's expected time within the bound, or the session has no wait. Solves the
    session exactly, in this process, up to SOLVE_SECONDS: a wait whose cost cannot be
    told so is refused too, as the explorer would refuse it."""
    if s.wait <= 0:
        return None
    try:
        import tarvolen_odds

        d = tarvolen_odds.live(
            *s.host_amounts, mode=s.mode, table_limit=s.amount("table_limit"), max_seconds=SOLVE_SECONDS
        )
    except (ImportError, ValueError, MemoryError) as e:
        return (
            f"{named} {s.wait} cannot be told against the time at the table for these settings (their exact solve "
            f"is refused: {e}): give no wait, or a larger base unit, or a smaller goal or loss limit."
        )
    return refusal_of(s.wait, d["expected_spins"], d["expected_bets_at_high"], named, spin_seconds, casino)


def refusal_of(
    wait: int,
    expected_spins: float,
    bets_at_high: float,
    named: str,
    spin_seconds: float = SPIN_SECONDS,
    casino: str = "",
) -> str | None:
    """The refusal of a wait, from the exact solve's expected spins and bets at the high."""
    if wait <= 0 or bets_at_high <= 0:
        return None  # no wait, or a session that places no bet and so never waits
    p = pace(expected_spins, bets_at_high, wait, spin_seconds, casino)
    if p.seconds <= MOST_SECONDS:
        return None
    most = longest_wait(expected_spins, bets_at_high, spin_seconds, casino)
    advice = f"give a wait of at most {most}" if most > 0 else "give no wait"
    return (
        f"{named} {wait} keeps a session at the table {_time_words(p.seconds)} on average "
        f"({_count_words(p.drawn)} spins drawn at {spin_seconds:.3g} s a spin; {wait} results in a row outside both "
        f"targets come with the chance {_chance_words(wait)}): {advice}, which keeps it within {MOST_TIME_WORDS}."
    )


def _time_words(seconds: float) -> str:
    return "for longer than any figure can say" if math.isinf(seconds) else f"about {duration_words(seconds)}"


def _chance_words(wait: int) -> str:
    """q^wait, also where a float would round it to 0."""
    chance = MISS**wait
    if chance > 0:
        return f"{chance:.2g}"
    return f"about 1e-{round(wait * math.log10(1 / MISS))}"


def _count_words(x: float) -> str:
    return "more than 1e300" if math.isinf(x) else f"{x:,.0f}" if x < 1e15 else f"{x:.2g}"
