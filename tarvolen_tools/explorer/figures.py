"""What the risk explorer answers, from the exact odds (tarvolen_odds): the figures of
one setting, the simulated session's chance beside them, the map of the chance over
goal x loss limit, the chance by chip, and Tarvolen_Optimal_Base_Unit's own pick.

Every amount here is a whole number of cents (an int); the odds module is given them
in the host's units. Each answer is a plain dict ready for JSON. The functions take a
`report(progress, partial)` callback where an answer comes in parts (the map, the
chips), so that a page can draw what is done while the rest is solved.

The session the figures describe is the live one, as Tarvolen_Strategy plays it
(tarvolen_odds.live): a single-zero wheel, every spin staking on two dozens or two
columns (the same chances), in the chosen mode (Standard or Conservative), with the
table limit played: a stake above it ends the session. Its ends carry the close's
words "Won", "Lost", "Table Limit", "Tied". The simulated session (tarvolen_odds.exact,
Tarvolen_Simulator's rules: no table limit, Standard only, the stake stepping down
after a win below the high) is what the host's own estimate measures; it is shown
beside the live chance, never in its place.
"""

from collections.abc import Callable
from typing import Any

import numpy as np
import tarvolen_odds

from tarvolen_tools import contract as host_contract
from tarvolen_tools import figures as pf
from tarvolen_tools import pace, strategy

Settings = dict[str, Any]
Answer = dict[str, Any]
Report = Callable[[float, list[dict[str, Any]]], None]

# A solve of the explorer may run this long (the odds module refuses longer ones
# before it starts).
MAX_SECONDS = 60.0
# The live distribution takes about this many times the odds module's estimate of live(...)
# (measured: 0.5 to 1.2 times at base units 0.05 to 0.5, in either mode, with and
# without a table limit; as long as live(...) itself, to within a fifth).
FIGURES_PER_ESTIMATE = 1.2
# The map's sides: this many goals and loss limits, solved at once where that takes
# no longer than MAP_SECONDS; else fewer, cell by cell, within MAP_SECONDS together.
MAP_SIDES = (11, 9, 7, 5)
MAP_SECONDS = 20.0
# A chip whose solve would take longer than this is left unsolved in the list.
CHIP_SECONDS = 20.0
# Tarvolen_Optimal_Base_Unit's pick is refused above this size (pick_size): measured,
# one chip of 0.10 with goal + loss limit 3,600 took 22 to 29 s on the developer's machine
# (a pick's time grows more slowly than its size, so a sum over chips overstates it).
PICK_SIZE = 36_000


def _nothing(progress: float, partial: list[dict[str, Any]]) -> None:
    pass


def units(cents: int) -> float:
    """Cents as the host's amount (0.1 for 10 cents), the odds module's input."""
    return cents / 100


def seconds_words(seconds: float) -> str:
    """A solve's estimated time as a player reads it: "230 s", "1.5 s", "0.04 s"."""
    return f"{seconds:.0f} s" if seconds >= 10 else f"{seconds:.2g} s"


def stake_fits(s: Settings) -> bool:
    """The starting stake (twice the base unit) fits above the loss floor."""
    return 2 * s["base_unit"] <= s["loss_limit"]


def _live_amounts(
    s: Settings, base_unit: int | None, goal: int | None, loss: int | None
) -> tuple[tuple[float, float, float, float], dict[str, Any]]:
    """The odds module's arguments for the setting's live session, or for that of another
    base unit, goal or loss limit with its other amounts."""
    amounts = (
        units(s["base_unit"] if base_unit is None else base_unit),
        units(s["balance"]),
        units(s["goal"] if goal is None else goal),
        units(s["loss_limit"] if loss is None else loss),
    )
    limit = None if s["table_limit"] is None else units(s["table_limit"])
    return amounts, {"mode": s["mode"], "table_limit": limit}


def live_seconds(s: Settings, base_unit: int | None = None, goal: int | None = None, loss: int | None = None) -> float:
    """What one live(...) solve of the setting takes (or of another base unit, goal or
    loss limit with its other amounts), by the odds module's own estimate."""
    amounts, kw = _live_amounts(s, base_unit, goal, loss)
    return tarvolen_odds.live_cost(*amounts, **kw)["seconds"]


def figures_seconds(s: Settings) -> float:
    """The estimated time of `figures(s)`: the live distribution and the figures it gives."""
    return FIGURES_PER_ESTIMATE * live_seconds(s)


def _live(s: Settings, base_unit: int | None = None, goal: int | None = None, loss: int | None = None) -> Answer:
    amounts, kw = _live_amounts(s, base_unit, goal, loss)
    return tarvolen_odds.live(*amounts, **kw, max_seconds=MAX_SECONDS)


def wallet(s: Settings, report: Report = _nothing) -> Answer:
    """The chance that the balance, played in live sessions one after another while it
    holds the loss limit, is lost before it doubles; or None and why it is not given.
    Apart from the figures: a balance many loss limits deep takes seconds to follow."""
    _, outcome = _live_outcome(s)
    lost, why = pf.wallet_lost(outcome, s["balance"], s["loss_limit"])
    return {"mode": s["mode"], "wallet_lost": lost, "why": why}


def _live_outcome(s: Settings) -> tuple[Answer, pf.Outcome]:
    """live_distribution(...) of the setting, and its final balances as an Outcome."""
    bu, balance, goal, loss = s["base_unit"], s["balance"], s["goal"], s["loss_limit"]
    d = tarvolen_odds.live_distribution(
        units(bu),
        units(balance),
        units(goal),
        units(loss),
        mode=s["mode"],
        table_limit=None if s["table_limit"] is None else units(s["table_limit"]),
        spins=False,
        max_seconds=MAX_SECONDS,
    )
    return d, pf.live_outcome(d, bu, balance)


def figures(s: Settings, report: Report = _nothing) -> Answer:
    """The figures of the live session of one setting. `s`: base_unit, balance, goal,
    loss_limit, table_limit (cents), sessions (a count) and mode."""
    bu, goal, loss = s["base_unit"], s["goal"], s["loss_limit"]
    d, outcome = _live_outcome(s)
    n = s["sessions"]
    return {
        "mode": s["mode"],
        "outcomes": {word: d["outcomes"][word] for word in host_contract.OUTCOME_WORDS},
        "reach_goal": d["outcomes"]["Won"],
        "expected_profit": d["expected_profit"],
        "expected_spins": d["expected_spins"],
        "expected_wagered": d["expected_wagered"],
        "largest_stake": d["largest_stake_cents"] / 100,
        "limit_chance": d["limit_probability"],
        "limit_words": pf.limit_words(d),
        "plays": stake_fits(s),
        "first_stake_above_limit": s["table_limit"] is not None and 2 * bu > s["table_limit"],
        "sessions": n,
        "expected_profit_n": n * d["expected_profit"],
        "most_of_limit": host_contract.most_of_limit(loss) / 100,
        "lose_most": pf.lose_most(outcome, loss),
        "mean_loss_when_missed": None if (loss := pf.mean_loss_when_missed(outcome, goal)) is None else loss / 100,
        "ahead_1": outcome.chance(lambda p: p > 0),
        "ahead_n": pf.chance_ahead(outcome, n),
        "states": d["states"],
        **pace_by_wait(d),
    }


def pace_by_wait(d: Answer) -> Answer:
    """The session's time at the table for each wait the explorer lets it use (0 up to
    the longest whose expected time stays within the bound), from the live solve."""
    longest = pace.longest_wait(d["expected_spins"], d["expected_bets_at_high"])
    rows = [pace.of_live(d, w) for w in range(longest + 1)]
    return {
        "expected_bets_at_high": d["expected_bets_at_high"],
        "longest_wait": longest,
        "pace": [
            {
                "wait": w,
                "drawn": p.drawn,
                "seconds": p.seconds,
                "time": pace.duration_words(p.seconds),
                "words": pace.words(p),
            }
            for w, p in enumerate(rows)
        ],
        "most_time": pace.MOST_TIME_WORDS,
    }


def simulated(s: Settings, report: Report = _nothing) -> Answer:
    """The simulated session's chance of the goal and expected profit (tarvolen_odds.exact,
    Tarvolen_Simulator's rules): what the host's estimate of 10000 sessions measures."""
    r = tarvolen_odds.exact(
        units(s["base_unit"]), units(s["balance"]), units(s["goal"]), units(s["loss_limit"]), max_seconds=MAX_SECONDS
    )
    return {"reach_goal": r["probability"], "expected_profit": r["expected_profit"]}


def _axis(value: int, low: int, high: int, count: int, step: int) -> list[int]:
    """`count` amounts from `low` to `high` (cents), `value` among them: evenly spread,
    rounded to the base unit (`step`), the one nearest `value` replaced by it."""
    if high <= low:
        return [value]
    raw = np.linspace(low, high, count)
    points = sorted({max(step, int(round(x / step)) * step) for x in raw} | {value})
    if len(points) > count:
        nearest = min((p for p in points if p != value), key=lambda p: abs(p - value))
        points.remove(nearest)
    return points


def map_axes(s: Settings, side: int) -> tuple[list[int], list[int]]:
    """The goals and loss limits of the map around the setting: from a fifth to 1.8
    times each, loss limits no higher than the balance."""
    bu, goal, loss = s["base_unit"], s["goal"], s["loss_limit"]
    goals = _axis(goal, max(bu, goal // 5), max(goal, goal * 9 // 5), side, bu)
    losses = _axis(loss, max(2 * bu, loss // 5), min(s["balance"], max(loss, loss * 9 // 5)), side, bu)
    return goals, losses


def _chance_key(bu: int, goal: int, loss: int) -> tuple[int, int]:
    """The live session's odds depend on the goal and the loss limit only as counted in
    base units (up to the next unit and down to the last): its balances move by whole
    base units from the start."""
    return -(-goal // bu), loss // bu


def _map_arguments(s: Settings, goals: list[int], losses: list[int]) -> tuple[tuple[Any, ...], dict[str, Any]]:
    """live_map(...)'s arguments for the setting's base unit, balance, mode and table
    limit over the goals x loss limits."""
    amounts, kw = _live_amounts(s, None, None, None)
    return (amounts[0], amounts[1], [units(g) for g in goals], [units(l) for l in losses]), kw


def map_seconds(s: Settings, goals: list[int], losses: list[int]) -> float:
    """What live_map(...) over the goals x loss limits takes, by the odds module's estimate:
    about what one session with the largest goal and loss limit does, whatever the side."""
    args, kw = _map_arguments(s, goals, losses)
    return tarvolen_odds.live_map_cost(*args, **kw)["seconds"]


def _map_layout(s: Settings, goals: list[int], losses: list[int]) -> Answer:
    return {
        "goals": [g / 100 for g in goals],
        "loss_limits": [l / 100 for l in losses],
        "chosen": {"goal": s["goal"] / 100, "loss_limit": s["loss_limit"] / 100},
    }


def chance_map(s: Settings, report: Report = _nothing) -> Answer:
    """The live chance of the goal and expected profit over a grid of goals x loss limits
    for the setting's base unit, mode and table limit. The whole grid is solved at once
    (live_map: each budget of the high walked once for every cell) where that fits
    MAP_SECONDS; else cell by cell, and cells whose solve would take too long are left
    out (None, with the reason)."""
    bu = s["base_unit"]
    goals, losses = map_axes(s, MAP_SIDES[0])
    if map_seconds(s, goals, losses) > MAP_SECONDS:
        return _map_cell_by_cell(s, report)
    layout = _map_layout(s, goals, losses)
    report(0.0, [{"layout": layout}])
    args, kw = _map_arguments(s, goals, losses)
    solved = tarvolen_odds.live_map(*args, **kw, max_seconds=MAX_SECONDS)
    out = [
        {
            "goal": g / 100,
            "loss_limit": l / 100,
            "chance": solved[i][j]["probability"],
            "expected_profit": solved[i][j]["expected_profit"],
        }
        for i, g in enumerate(goals)
        for j, l in enumerate(losses)
    ]
    report(1.0, out)
    return {"base_unit": bu / 100, "mode": s["mode"], **layout, "cells": out, **_best(out, _larger_goal)}


def _map_cell_by_cell(s: Settings, report: Report) -> Answer:
    """The map where live_map would take too long: the largest side whose cells' solves
    together fit MAP_SECONDS, solved cheapest first."""
    bu = s["base_unit"]
    for side in MAP_SIDES:
        goals, losses = map_axes(s, side)
        cells = [(g, l) for g in goals for l in losses]
        costs: dict[tuple[int, int], float] = {}
        for g, l in cells:
            key = _chance_key(bu, g, l)
            if key not in costs:
                costs[key] = live_seconds(s, goal=key[0] * bu, loss=key[1] * bu)
        if sum(c for c in costs.values() if c <= MAX_SECONDS) <= MAP_SECONDS:
            break
    layout = _map_layout(s, goals, losses)
    report(0.0, [{"layout": layout}])
    solved: dict[tuple[int, int], Answer] = {}
    left_out: dict[tuple[int, int], str] = {}
    # Cheapest first: most of the map is drawn at once, the costly corner last.
    order = sorted(costs, key=lambda k: costs[k])
    budget = MAP_SECONDS
    for done, key in enumerate(order, 1):
        if costs[key] > min(MAX_SECONDS, budget):
            left_out[key] = f"would take about {seconds_words(costs[key])} to solve"
            continue
        r = _live(s, goal=key[0] * bu, loss=key[1] * bu)
        solved[key] = {"chance": r["probability"], "expected_profit": r["expected_profit"]}
        budget -= costs[key]
        report(done / len(order), [_cell(bu, g, l, solved, left_out) for g, l in cells if _chance_key(bu, g, l) == key])
    out = [_cell(bu, g, l, solved, left_out) for g, l in cells]
    # Ties go to the larger goal, then the smaller loss limit.
    return {"base_unit": bu / 100, "mode": s["mode"], **layout, "cells": out, **_best(out, _larger_goal)}


def _larger_goal(cell: Answer) -> tuple[float, float]:
    return cell["goal"], -cell["loss_limit"]


def _cell(
    bu: int, g: int, l: int, solved: dict[tuple[int, int], Answer], left_out: dict[tuple[int, int], str]
) -> Answer:
    key = _chance_key(bu, g, l)
    cell: Answer = {"goal": g / 100, "loss_limit": l / 100, "chance": None, "expected_profit": None}
    cell.update(solved.get(key, {}))
    if key in left_out:
        cell["why"] = left_out[key]
    return cell


def _best(rows: list[Answer], tie: Callable[[Answer], Any]) -> Answer:
    """The best of the rows by the chance and by the expected profit (ties go to `tie`'s
    larger value): its goal and loss limit, or its chip; None where no row is solved."""
    best: Answer = {}
    for name, figure in (("best_by_chance", "chance"), ("best_by_profit", "expected_profit")):
        top = pf.best_of(rows, figure, tie)
        best[name] = None if top is None else {k: top[k] for k in ("goal", "loss_limit", "chip") if k in top}
    return best


def chips(s: Settings, report: Report = _nothing) -> Answer:
    """The live session's chance of the goal, expected profit and chance that the table
    limit ends it with each chip of s["chips"] as the base unit; the cheapest are solved
    first. A chip that a live session does not play (host_contract.chip_not_played) is
    not solved, and so never the best."""
    rows: dict[int, Answer] = {c: {"chip": c / 100} for c in s["chips"]}
    playable = []
    for c in s["chips"]:
        why = host_contract.chip_not_played(c, s["balance"], s["goal"], s["loss_limit"], s["table_limit"])
        if why:
            rows[c]["why"] = why
            continue
        seconds = live_seconds(s, base_unit=c)
        if seconds > CHIP_SECONDS:
            rows[c]["why"] = f"not solved: it would take about {seconds_words(seconds)}"
        else:
            playable.append((seconds, c))
    playable.sort()
    for done, (_, c) in enumerate(playable, 1):
        r = _live(s, base_unit=c)
        rows[c].update(
            chance=r["probability"], expected_profit=r["expected_profit"], limit_chance=r["limit_probability"]
        )
        report(done / len(playable), [rows[c]])
    # Ties go to the smaller chip.
    out = [rows[c] for c in s["chips"]]
    return {"mode": s["mode"], "rows": out, **_best(out, _smaller_chip)}


def _smaller_chip(row: Answer) -> float:
    return -row["chip"]


def pick_size(s: Settings) -> float:
    """What Tarvolen_Optimal_Base_Unit's pick costs, in the measure of PICK_SIZE: over the
    chips it plays (those no larger than the goal, the balance and the loss limit), the
    goal and the loss limit together counted in the chip."""
    played = [c for c in s["chips"] if c <= min(s["goal"], s["balance"], s["loss_limit"])]
    return sum((s["goal"] + s["loss_limit"]) / c for c in played)


def pick(s: Settings, report: Report = _nothing) -> Answer:
    """Tarvolen_Optimal_Base_Unit's own pick among s["chips"]: it plays 10000 simulated
    sessions per chip (no table limit, Standard), so its pick and its estimate may differ
    from the exact odds of the live session; its pick may even be a chip that a live
    session does not play (`not_played` says why, else None)."""
    unit, percent, _ = strategy.search_with_its_estimates(
        [host_contract.host_amount(c) for c in s["chips"]],
        host_contract.host_amount(s["balance"]),
        host_contract.host_amount(s["goal"]),
        host_contract.host_amount(s["loss_limit"]),
    )
    why = host_contract.chip_not_played(
        host_contract.cents(unit), s["balance"], s["goal"], s["loss_limit"], s["table_limit"]
    )
    return {"chip": unit, "estimate_percent": percent, "not_played": why}


KINDS: dict[str, Callable[[Settings, Report], Answer]] = {
    "figures": figures,
    "simulated": simulated,
    "wallet": wallet,
    "map": chance_map,
    "chips": chips,
    "pick": pick,
}


def run(kind: str, s: Settings, report: Report = _nothing) -> Answer:
    """One answer of the explorer: `kind` (figures, simulated, wallet, map, chips, pick) names it."""
    return KINDS[kind](s, report)
