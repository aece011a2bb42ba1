"""What the risk explorer answers, from the exact odds (tarvolen_odds): the figures of
one setting, the map of the chance over goal x loss limit, and the chance by chip.

Every amount here is a whole number of cents (an int); the odds module is given them
in the host's units. Each answer is a plain dict ready for JSON. The functions take a
`report(progress, partial)` callback where an answer comes in parts (the map, the
chips), so that a page can draw what is done while the rest is solved.

The session the odds describe: a single-zero wheel, every spin staking on two dozens
or two columns (the same chances), Standard play. The table limit is watched, not
played: its figure is the chance that a stake above it is asked for.
"""

import numpy as np
import tarvolen_odds

from tools import host_contract
from tools import player_figures as pf

# A solve of the explorer may run this long (the odds module refuses longer ones
# before it starts).
MAX_SECONDS = 60.0
# The map's sides: up to this many goals and loss limits, fewer where the solves
# would together take longer than MAP_SECONDS.
MAP_SIDES = (11, 9, 7, 5)
MAP_SECONDS = 20.0
# A chip whose solve would take longer than this is left unsolved in the list.
CHIP_SECONDS = 20.0
# Two answers of the odds module that must be the same number, computed two ways.
AGREE = 1e-9


def units(cents):
    """Cents as the host's amount (0.1 for 10 cents), the odds module's input."""
    return cents / 100


def stake_fits(s):
    """The starting stake (twice the base unit) fits above the loss floor."""
    return 2 * s["base_unit"] <= s["loss_limit"]


def cost_seconds(base_unit, goal, loss_limit, table_limit=None):
    """What one exact solve of these amounts takes, by the odds module's own estimate."""
    return tarvolen_odds.cost(
        units(base_unit), 0.0, units(goal), units(loss_limit), None if table_limit is None else units(table_limit)
    )["seconds"]


def figures_seconds(s):
    """The estimated time of `figures(s)`: the distribution and, at most, one more solve."""
    return 2.2 * cost_seconds(s["base_unit"], s["goal"], s["loss_limit"], s["table_limit"])


def may_overrun_final_balances(base_unit, goal, loss_limit):
    """True where tarvolen_odds.distribution may record a final balance outside the
    table it keeps them in (a heap overrun, found with AddressSanitizer): sessions
    whose loss limit is larger than their goal by more than a few base units. The
    table holds balances up to `levels + reach + 1` base units above the start; a
    win from a level L (budget B = budget0 + L) lifts the high by at most (B - 3) // 2.
    Where this is True the distribution is solved after a separate exact solve and
    used only if the two agree (and always in a process of its own)."""
    levels = -(-goal // base_unit) if goal > 0 else 0
    budget0 = loss_limit // base_unit
    if levels == 0 or budget0 < 2:
        return False
    reach = min(levels, (budget0 + levels) // 2 + 2)
    return (budget0 + levels - 4) // 2 > reach + 2


def _exact(s, base_unit=None, table_limit=None):
    """exact(...) of the setting, or of another base unit with its other amounts."""
    bu = s["base_unit"] if base_unit is None else base_unit
    return tarvolen_odds.exact(
        units(bu),
        units(s["balance"]),
        units(s["goal"]),
        units(s["loss_limit"]),
        None if table_limit is None else units(table_limit),
        max_seconds=MAX_SECONDS,
    )


def _disagreement(checked, d, final_balance, goal_line):
    """Why the distribution cannot be used, or None: its figures must be exact's (when
    solved), and its final balances must hold every session once, the ones at the goal
    as often as the goal is reached, with the mean that the expected final balance says."""
    total = sum(p for _, p in final_balance)
    at_goal = sum(p for b, p in final_balance if round(b * 100) >= goal_line)
    mean = sum(b * p for b, p in final_balance)
    pairs = [
        ("its final balances' total", total, 1.0),
        ("its chance at the goal", at_goal, d["probability"]),
        ("its mean final balance", mean, d["expected_final_balance"]),
    ]
    if checked is not None:
        pairs += [
            ("its chance of the goal", d["probability"], checked["probability"]),
            ("its expected profit", d["expected_profit"], checked["expected_profit"]),
            ("its expected spins", d["expected_spins"], checked["expected_spins"]),
        ]
    for what, a, b in pairs:
        if not abs(a - b) <= AGREE * max(1.0, abs(b)):
            return f"{what} is {a!r} where {b!r} was expected"
    return None


def _session_figures(s, r):
    """The figures that exact(...) and distribution(...) both give."""
    n = s["sessions"]
    return {
        "reach_goal": r["probability"],
        "expected_profit": r["expected_profit"],
        "expected_spins": r["expected_spins"],
        "expected_wagered": r["expected_wagered"],
        "largest_stake": r["largest_stake_cents"] / 100,
        "plays": stake_fits(s),
        "first_stake_above_limit": 2 * s["base_unit"] > s["table_limit"],
        "sessions": n,
        "expected_profit_n": n * r["expected_profit"],
        "most_of_limit": host_contract.most_of_limit(s["loss_limit"]) / 100,
        "states": r["states"],
    }


def _without_distribution(out, why):
    out.update(lose_most=None, ahead_1=None, ahead_n=None, mean_loss_when_missed=None, unavailable=why)
    return out


def figures(s, report=lambda progress, partial: None):
    """The figures of one setting. `s`: base_unit, balance, goal, loss_limit,
    table_limit (cents) and sessions (a count). Where exact(...) is solved before the
    distribution, its answer is reported first (as {"exact": ...}): should the
    distribution bring the process down, the figures it gives are already out."""
    bu, balance, goal, loss = s["base_unit"], s["balance"], s["goal"], s["loss_limit"]
    limit = s["table_limit"]
    checked = None
    if may_overrun_final_balances(bu, goal, loss):
        checked = _exact(s, table_limit=limit)  # solved first, before the distribution runs
        report(0.5, [{"exact": checked}])
    d = tarvolen_odds.distribution(
        units(bu), units(balance), units(goal), units(loss), spins=False, max_seconds=MAX_SECONDS
    )
    # Where exact(...) was solved, its figures are the ones shown: it solves in memory
    # no distribution has touched.
    out = _session_figures(s, d if checked is None else checked)
    if checked is not None:
        out["limit_chance"] = checked["limit_probability"]
    elif d["largest_stake_cents"] <= limit:
        out["limit_chance"] = 0.0  # no stake of a session can pass the limit
    else:
        out["limit_chance"] = _exact(s, table_limit=limit)["limit_probability"]
    why = _disagreement(checked, d, d["final_balance"], balance + goal)
    if why is not None:
        return _without_distribution(
            out,
            f"the exact distribution of these settings does not add up ({why}); "
            "the figures that need it are left out",
        )
    outcome = pf.Outcome.from_distribution(
        d["final_balance"], bu, balance, d["expected_spins"], 100 * d["expected_wagered"]
    )
    profits = outcome.profits()
    missed = profits < goal
    miss = float(outcome.chances[missed].sum())
    out.update(
        lose_most=float(outcome.chances[host_contract.loses_most(-profits, loss)].sum()),
        mean_loss_when_missed=(-float(outcome.chances[missed] @ profits[missed]) / miss / 100 if miss > 0 else None),
        ahead_1=float(outcome.chances[profits > 0].sum()),
        ahead_n=pf.chance_ahead(outcome, n=s["sessions"]),
    )
    return out


def figures_without_distribution(s, why, exact=None):
    """The figures of one setting that one exact solve gives (`exact`, solved here when
    not given), for settings whose distribution could not be had (`why`)."""
    r = _exact(s, table_limit=s["table_limit"]) if exact is None else exact
    out = _session_figures(s, r)
    out["limit_chance"] = r["limit_probability"]
    return _without_distribution(out, why)


def _axis(value, low, high, count, step):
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


def map_axes(s, side):
    """The goals and loss limits of the map around the setting: from a fifth to 1.8
    times each, loss limits no higher than the balance."""
    bu, goal, loss = s["base_unit"], s["goal"], s["loss_limit"]
    goals = _axis(goal, max(bu, goal // 5), max(goal, goal * 9 // 5), side, bu)
    losses = _axis(loss, max(2 * bu, loss // 5), min(s["balance"], max(loss, loss * 9 // 5)), side, bu)
    return goals, losses


def _chance_key(bu, goal, loss):
    """The chance of the goal depends only on the goal and the loss limit counted in
    base units (up to the next unit and down to the last)."""
    return -(-goal // bu), loss // bu


def chance_map(s, report=lambda progress, partial: None):
    """The chance of the goal over a grid of goals x loss limits for the setting's base
    unit; cells whose solve would take too long are left out (None, with the reason)."""
    bu = s["base_unit"]
    for side in MAP_SIDES:
        goals, losses = map_axes(s, side)
        cells = [(i, j, g, l) for i, g in enumerate(goals) for j, l in enumerate(losses)]
        costs = {}
        for _, _, g, l in cells:
            key = _chance_key(bu, g, l)
            if key not in costs:
                costs[key] = cost_seconds(bu, g, l)
        if sum(c for c in costs.values() if c <= MAX_SECONDS) <= MAP_SECONDS:
            break
    layout = {
        "goals": [g / 100 for g in goals],
        "loss_limits": [l / 100 for l in losses],
        "chosen": {"goal": s["goal"] / 100, "loss_limit": s["loss_limit"] / 100},
    }
    report(0.0, [{"layout": layout}])
    chances, left_out = {}, {}
    # Cheapest first: most of the map is drawn at once, the costly corner last.
    order = sorted(costs, key=costs.get)
    budget = MAP_SECONDS
    partial = []
    for done, key in enumerate(order, 1):
        if costs[key] > min(MAX_SECONDS, budget):
            left_out[key] = f"would take about {costs[key]:.2g} s to solve"
            continue
        levels, budget0 = key
        chances[key] = tarvolen_odds.exact(
            units(bu), units(s["balance"]), units(levels * bu), units(budget0 * bu), max_seconds=MAX_SECONDS
        )["probability"]
        budget -= costs[key]
        partial.extend(
            {"goal": g / 100, "loss_limit": l / 100, "chance": chances[key]}
            for _, _, g, l in cells
            if _chance_key(bu, g, l) == key
        )
        report(done / len(order), partial)
        partial = []
    return {
        "base_unit": bu / 100,
        **layout,
        "cells": [
            {
                "goal": g / 100,
                "loss_limit": l / 100,
                "chance": chances.get(_chance_key(bu, g, l)),
                **({"why": left_out[_chance_key(bu, g, l)]} if _chance_key(bu, g, l) in left_out else {}),
            }
            for _, _, g, l in cells
        ],
    }


def chips(s, report=lambda progress, partial: None):
    """The chance of the goal, the expected profit and the chance of a stake above the
    table limit with each chip of s["chips"] as the base unit; the cheapest are solved
    first. A chip whose first stake is above the table limit is not solved: the live
    session would not bet with it at all."""
    rows = {c: {"chip": c / 100} for c in s["chips"]}
    playable = []
    for c in s["chips"]:
        why = host_contract.chip_not_played(c, s["balance"], s["goal"], s["loss_limit"], s["table_limit"])
        if why:
            rows[c]["why"] = why
        else:
            seconds = cost_seconds(c, s["goal"], s["loss_limit"], s["table_limit"])
            if seconds > CHIP_SECONDS:
                rows[c]["why"] = f"not solved: it would take about {seconds:.2g} s"
            else:
                playable.append((seconds, c))
    playable.sort()
    for done, (_, c) in enumerate(playable, 1):
        r = _exact(s, base_unit=c, table_limit=s["table_limit"])
        rows[c].update(
            chance=r["probability"], expected_profit=r["expected_profit"], limit_chance=r["limit_probability"]
        )
        report(done / len(playable), [rows[c]])
    solved = [c for c in s["chips"] if "chance" in rows[c]]
    best = max(solved, key=lambda c: (rows[c]["chance"], -c)) if solved else None
    return {"rows": [rows[c] for c in s["chips"]], "best": None if best is None else best / 100}


def run(kind, s, report=lambda progress, partial: None, why=None):
    """One answer of the explorer: `kind` (figures, map, chips) names it. The figures
    come without the distribution when `why` says why it cannot be had."""
    if kind == "figures" and why is not None:
        return figures_without_distribution(s, why)
    return {"figures": figures, "map": chance_map, "chips": chips}[kind](s, report)
