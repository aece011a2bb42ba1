"""The exact solver: the walk by the chain's shape beside the plain level-by-level solve
over the state grid (method="levels"), each in a fresh process, with time and peak
memory; agreement of the two on every setting the tests use; how the cost grows; the
exact distribution; and agreement with a million simulated sessions.
The live session first: its row walk beside the straightforward solve, and the live
game's figures beside the simulated session's.
Run: bash scripts/bench.sh odds   (the plain solves of base unit 0.1 take minutes, the
simulated session's about 2.7 GB; TARVOLEN_BENCH_QUICK=1 leaves them out)."""

import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

ONE = """
import resource, sys, time
import tarvolen_odds
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
args, method = [float(a) for a in sys.argv[1:5]], sys.argv[5]
kwargs = {"method": method} if method == "walk" else {"method": method, "max_states": 10**9}
kwargs["max_seconds"] = float("inf")
t, cpu = time.perf_counter(), time.process_time()
r = tarvolen_odds.exact(*args, **kwargs)
elapsed, cpu = time.perf_counter() - t, time.process_time() - cpu
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(elapsed, cpu, (peak - base) / 1024, r["states"], repr(r["probability"]), repr(r["expected_profit"]))
"""


DIST = """
import resource, sys, time
import tarvolen_odds
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
args, spins = [float(a) for a in sys.argv[1:5]], sys.argv[5] == "1"
t, cpu = time.perf_counter(), time.process_time()
try:
    d = tarvolen_odds.distribution(*args, spins=spins)
except ValueError as e:
    print("refused", e)
    raise SystemExit
elapsed, cpu = time.perf_counter() - t, time.process_time() - cpu
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
ends, p99, cumulative = d.get("ends_at_spin", []), None, 0.0
for k, p in enumerate(ends):
    cumulative += p
    if cumulative >= 0.99:
        p99 = k
        break
print(elapsed, cpu, (peak - base) / 1024, len(d["final_balance"]), len(ends), d.get("unfinished", 0.0), p99)
"""


def timed_distribution(args, spins):
    out = subprocess.run(
        [sys.executable, "-c", DIST, *map(str, args), "1" if spins else "0"], capture_output=True, text=True, check=True
    ).stdout
    if out.startswith("refused"):
        return out.strip()
    t, cpu, mem, finals, counts, unfinished, p99 = out.split()
    text = f"{float(t):.3f} s wall, {float(cpu):.3f} s CPU, peak +{float(mem):.0f} MB, {finals} final balances"
    if spins:
        text += (
            f", spin counts to {int(counts) - 1} (still playing {float(unfinished):.1e}), "
            f"99th percentile of the spins {p99}"
        )
    return text


def timed(args, method="walk"):
    out = subprocess.run(
        [sys.executable, "-c", ONE, *map(str, args), method], capture_output=True, text=True, check=True
    ).stdout.split()
    return float(out[0]), float(out[1]), float(out[2]), int(out[3]), float(out[4]), float(out[5])


# Every setting of tests/test_odds.py, tests/test_report.py and this benchmark, with the
# watched events they ask for.
TESTED = (
    [
        ((1, 100, 0, 50), {}),
        ((1, 100, 10, 1), {}),
        ((1, 100, 1, 2), {}),
        ((1, 100, 1, 8), {}),
        ((1, 20, 3, 12), {}),
        ((1, 30, 5, 20), {}),
        ((0.5, 10, 2, 6), {}),
        ((2, 40, 6, 30), {}),
        ((1, 100, 20, 50), {}),
        ((2, 100, 30, 60), {}),
        ((0.5, 50, 10, 20), {}),
        ((1, 200, 10, 100), {}),
        ((5, 100, 20, 50), {}),
        ((0.1, 100, 20, 50), {}),
        ((0.5, 100, 20, 50), {}),
        ((2, 100, 20, 50), {}),
        ((0.37, 100, 20, 50), {}),
        ((0.03, 2, 0.5, 1.3), {}),
        ((1, 100, 150, 50), {}),
        ((0.5, 20, 45, 12), {}),
        ((1, 100, 20, 50.5), {}),
        ((3, 100, 20, 47), {}),
        ((0.37, 100, 20, 50.5), {}),
        ((1, 100, 0.5, 50), {}),
        ((4, 1000, 100, 500), {}),
        ((2, 1000, 100, 500), {}),
        ((1, 1000, 100, 500), {}),
        ((0.5, 1000, 100, 500), {}),
        ((25, 1000, 100, 500), {}),
        ((5, 1000, 100, 500), {}),
    ]
    + [((1, 100, 20, 50), {"table_limit": limit}) for limit in (1, 1.99, 2, 2.01, 6, 7, 10, 18, 25, 30)]
    + [((1, 100, 1, 8), {"fall": f}) for f in (2, 8, 9)]
    + [((1, 100, 20, 50), {"fall": f}) for f in range(1, 72)]
    + [
        ((a, {"table_limit": 10}) if i % 2 else (a, {"fall": 30}))
        for i, a in enumerate([(0.37, 100, 20, 50), (1, 100, 150, 50), (3, 100, 20, 47), (0.5, 1000, 100, 500)])
    ]
)


LIVE = """
import resource, sys, time
import tarvolen_odds
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
args, kwargs = [float(a) for a in sys.argv[1:5]], eval(sys.argv[5])
t, cpu = time.perf_counter(), time.process_time()
r = tarvolen_odds.live(*args, **kwargs, max_seconds=float("inf"))
elapsed, cpu = time.perf_counter() - t, time.process_time() - cpu
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(elapsed, cpu, (peak - base) / 1024, r["states"], r["sweeps"], repr(r["outcomes"]["Won"]),
      repr(r["outcomes"]["Tied"]), repr(r["expected_profit"]))
"""


def timed_live(args, kwargs, module_dir=None):
    """live(...) in a fresh process; `module_dir`: a folder whose tarvolen_odds is imported instead."""
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    out = subprocess.run(
        [sys.executable, "-c", LIVE, *map(str, args), repr(kwargs)], capture_output=True, text=True, check=True, env=env
    ).stdout.split()
    return [float(x) for x in out[:3]] + [int(out[3]), int(out[4])] + [float(x) for x in out[5:]]


def slope(points):
    """The least-squares slope of log(time) against log(r)."""
    xs, ys = [math.log(r) for r, _ in points], [math.log(t) for _, t in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def live_targets():
    """The live solve at table scale, r = (goal + loss limit) / base unit (balance 1000,
    goal 100, loss limit 500): each mode at r = 6000 beside the solve it replaced (built
    from an earlier commit by scripts/bench.sh), the growth over r = 1200 to 12000, the
    peak memory at 12000, and live_cost's estimate beside the time measured."""
    import tarvolen_odds

    before_dir = os.environ.get("TARVOLEN_BENCH_BEFORE_DIR")
    print(
        f"the live solve at table scale (a fresh process each; load average {os.getloadavg()[0]:.1f} on "
        f"{os.cpu_count()} cores; r = (goal + loss limit) / base unit; balance 1000, goal 100, loss limit 500):"
    )
    targets = {"Standard": 0.5, "Conservative": 2.0}
    for mode, seconds in targets.items():
        kwargs = {"mode": mode}
        points, worst_estimate = [], (1.0, None)
        for r in (1200, 3000, 6000, 12000):
            args = (600 / r, 1000, 100, 500)
            t, cpu, mem, states, sweeps, won, tied, profit = timed_live(args, kwargs)
            estimate = tarvolen_odds.live_cost(*args, **kwargs)["seconds"]
            points.append((r, t))
            ratio = estimate / t
            worst_estimate = max(worst_estimate, (max(ratio, 1 / ratio), r))
            line = (
                f"  {mode:12s} r = {r:5d}: {t:7.3f} s wall, {cpu:7.3f} s CPU, peak +{mem:6.1f} MB, {states:,} cells, "
                f"live_cost {estimate:.3f} s (x{ratio:.2f})"
            )
            if r == 6000:
                line += f" (target <= {seconds:g} s: {'met' if t <= seconds else 'MISSED'})"
            if r == 12000:
                line += f" (target <= 200 MB: {'met' if mem <= 200 else 'MISSED'})"
            print(line)
            if r == 6000 and before_dir:
                tb, cpub, memb, statesb, _, wonb, _, profitb = timed_live(args, kwargs, before_dir)
                print(
                    f"      as of {os.environ.get('TARVOLEN_BENCH_BEFORE_REF')}: {tb:.3f} s wall, {cpub:.3f} s CPU, "
                    f"peak +{memb:.1f} MB, {statesb:,} cells: {tb / t:.1f} times as long; differs by "
                    f"{abs(won - wonb):.1e} in Won, {abs(profit - profitb):.1e} in the expected profit"
                )
        growth = slope(points)
        print(
            f"  {mode}: slope of log(time) against log(r) over 1200-12000 {growth:.2f} (target <= 2.3: "
            f"{'met' if growth <= 2.3 else 'MISSED'}); live_cost within x{worst_estimate[0]:.2f} of the time "
            f"(worst at r = {worst_estimate[1]}; target within x1.5)"
        )


# The live settings of tests/test_odds_live.py (its comparisons with the straightforward
# solve and its known figures) and of this benchmark, for the agreement of every figure.
LIVE_TESTED = (
    [
        (args, kwargs)
        for args in [(1, 1000, 100, 500), (0.5, 200, 40, 100), (2, 1000, 300, 700), (1, 300, 100, 30)]
        for kwargs in [{}, {"mode": "Conservative"}, {"table_limit": 40}, {"mode": "Conservative", "table_limit": 40}]
    ]
    + [((1, 1000, 100, 500), {"table_limit": limit}) for limit in (25, 100)]
    + [
        ((bu, 100, 20, 50), {"mode": mode, "table_limit": limit})
        for bu in (1, 0.37, 3)
        for mode in ("Standard", "Conservative")
        for limit in (None, 2, 3.99, 10)
    ]
)
# The benchmark's own settings: r = 1200 and 3000 of the table-scale run, and r = 6000
# with and without a table limit (r = 12000 is left out: the straightforward
# Conservative solve would take about half an hour there).
LIVE_BENCHED = [
    ((600 / r, 1000, 100, 500), {"mode": mode, **limit})
    for r in (1200, 3000, 6000)
    for mode in ("Standard", "Conservative")
    for limit in ({}, {"table_limit": 25})
]

AGREE = """
import json, sys
import tarvolen_odds
args, kwargs = [float(a) for a in sys.argv[1:5]], eval(sys.argv[5])
kwargs = {k: v for k, v in kwargs.items() if v is not None}
fast = tarvolen_odds.live_distribution(*args, **kwargs, spins=False, max_seconds=float("inf"))
plain = tarvolen_odds.live_distribution(*args, **kwargs, spins=False, method="plain", max_seconds=float("inf"))
print(json.dumps([fast, plain]))
"""


def figures_of(d, prefix=""):
    """Every number of a live_distribution answer by name (final balances by amount)."""
    out = {}
    for key, value in d.items():
        if key in ("states", "sweeps", "levels", "method"):
            continue
        if isinstance(value, dict):
            out.update(figures_of(value, f"{prefix}{key}."))
        elif key == "final_balance":
            out.update({f"final_balance[{b}]": p for b, p in value})
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            out[prefix + key] = float(value)
    return out


def worst_difference(fast, plain):
    """The largest difference of a figure: absolute for a chance or a figure within 1 of
    0, relative beyond; with its name."""
    a, b = figures_of(fast), figures_of(plain)
    worst = (0.0, "")
    for name in a.keys() | b.keys():
        x, y = a.get(name, 0.0), b.get(name, 0.0)
        worst = max(worst, (abs(x - y) / max(1.0, abs(y)), name))
    return worst


def live_agreement():
    """Every figure of the live solve beside the straightforward solve's, in a fresh
    process each: the settings the tests compare, then the benchmark's."""
    quick = os.environ.get("TARVOLEN_BENCH_QUICK")
    print("the live solve beside the straightforward solve, every figure (target: within 1e-12):")
    for title, table in (("the tests' settings", LIVE_TESTED), ("the benchmark's settings", LIVE_BENCHED)):
        worst, count = (0.0, ""), 0
        for args, kwargs in table:
            if quick and args[0] < 0.5:
                continue
            t = time.perf_counter()
            out = subprocess.run(
                [sys.executable, "-c", AGREE, *map(str, args), repr(kwargs)], capture_output=True, text=True, check=True
            ).stdout
            fast, plain = json.loads(out)
            diff, name = worst_difference(fast, plain)
            count += 1
            if table is LIVE_BENCHED:
                print(f"  {args} {kwargs}: the largest difference {diff:.1e} ({name}), {time.perf_counter() - t:.0f} s")
            worst = max(worst, (diff, f"{name} at {args} {kwargs}"))
        print(
            f"  {title}: {count} settings, the largest difference {worst[0]:.1e} ({worst[1]}) "
            f"({'met' if worst[0] <= 1e-12 else 'MISSED'})"
        )


def live_session():
    """The live session (tarvolen_odds.live): the row walk beside the straightforward
    solve of the same structure (method="plain": one thread, cell by cell, the
    Conservative cuts swept until nothing is carried), and the figures of the live
    game at base unit 1 beside the simulated session's."""
    import tarvolen_odds

    quick = os.environ.get("TARVOLEN_BENCH_QUICK")
    print(
        f"the live session: the row walk beside the straightforward solve (a fresh process each; load average "
        f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores):"
    )
    for args, kwargs, seconds in [
        ((0.1, 1000, 100, 500), {}, 3.0),
        ((0.1, 1000, 100, 500), {"mode": "Conservative"}, 30.0),
        ((0.1, 1000, 100, 500), {"table_limit": 25}, 0.5),
        ((0.1, 1000, 100, 500), {"mode": "Conservative", "table_limit": 25}, 3.0),
        ((1, 1000, 100, 500), {}, None),
        ((1, 1000, 100, 500), {"mode": "Conservative"}, None),
    ]:
        t, cpu, mem, states, sweeps, won, tied, profit = timed_live(args, kwargs)
        target = (
            ""
            if seconds is None
            else (f" (target <= {seconds:g} s and <= 100 MB: " f"{'met' if t <= seconds and mem <= 100 else 'MISSED'})")
        )
        print(
            f"  {args} {kwargs or 'Standard'}: {t:.3f} s wall, {cpu:.3f} s CPU, peak +{mem:.1f} MB, {states:,} cells, "
            f"{sweeps:,} sweeps{target}"
        )
        print(f"      Won {100 * won:.10f} %, Tied {100 * tied:.10f} %, expected profit {profit:+.9f}")
        if quick and args[0] < 1 and "table_limit" not in kwargs:
            print("      straightforward solve left out (TARVOLEN_BENCH_QUICK)")
            continue
        tp, cpup, memp, statesp, sweepsp, wonp, tiedp, profitp = timed_live(args, {**kwargs, "method": "plain"})
        print(
            f"      straightforward: {tp:.3f} s wall, {cpup:.3f} s CPU, peak +{memp:.1f} MB, {statesp:,} cells, "
            f"{sweepsp:,} sweeps; differs by {abs(won - wonp):.1e} in Won, {abs(profit - profitp):.1e} in the "
            f"expected profit"
        )
    print(
        "settings with (goal + loss limit) / base unit = 1000 (base unit 0.1, balance 1000; the slowest of 9 "
        "goals, each solved 3 times in this process):"
    )
    for mode in ("Standard", "Conservative"):
        worst = (0.0, None)
        for goal in range(10, 100, 10):
            for _ in range(3):
                t = time.perf_counter()
                tarvolen_odds.live(0.1, 1000, goal, 100 - goal, mode=mode)
                worst = max(worst, (time.perf_counter() - t, goal))
        print(f"  {mode}: the slowest {1000 * worst[0]:.1f} ms (goal {worst[1]}, loss limit {100 - worst[1]})")
    print("the live session's spin counts (live_distribution, tail 1e-12, in this process):")
    for args in [(1, 100, 20, 50), (1, 1000, 100, 500)]:
        for mode in ("Standard", "Conservative"):
            t = time.perf_counter()
            d = tarvolen_odds.live_distribution(*args, mode=mode)
            ends, cumulative, p99 = d["ends_at_spin"], 0.0, None
            for k, p in enumerate(ends):
                cumulative += p
                if cumulative >= 0.99:
                    p99 = k
                    break
            print(
                f"  {args} {mode}: {time.perf_counter() - t:.3f} s, spin counts to {len(ends) - 1} (still playing "
                f"{d['unfinished']:.1e}), 99th percentile of the spins {p99}, {len(d['final_balance'])} final balances"
            )
    print("the live game at base unit 1, balance 1000, goal 100, loss limit 500:")
    sim = tarvolen_odds.exact(1, 1000, 100, 500)
    print(
        f"  the simulated session (what Tarvolen_Percentage estimates): {100 * sim['probability']:.2f} % reach the "
        f"goal, expected profit {sim['expected_profit']:+.2f}"
    )
    for kwargs in [{}, {"mode": "Conservative"}, {"table_limit": 25}, {"table_limit": 100}]:
        r = tarvolen_odds.live(1, 1000, 100, 500, **kwargs)
        words = ", ".join(f"{w} {100 * p:.2f} %" for w, p in r["outcomes"].items())
        print(
            f"  live, {kwargs.get('mode', 'Standard')}, table limit {kwargs.get('table_limit', 'none')}: {words}; "
            f"expected profit {r['expected_profit']:+.2f} (-1/37 of {r['expected_wagered']:.2f} wagered); "
            f"the limit ends {100 * r['limit_probability']:.2f} %"
        )


def agreement():
    import tarvolen_odds

    worst = {"probability": 0.0, "expected_profit": 0.0, "limit_probability": 0.0, "fall_probability": 0.0}
    for args, watch in TESTED:
        walk = tarvolen_odds.exact(*args, **watch)
        grid = tarvolen_odds.exact(*args, **watch, method="levels")
        for key in worst:
            worst[key] = max(worst[key], abs(walk[key] - grid[key]))
    return worst


def random_wheel_bytes(n):
    """Uniform numbers 0..36 as bytes (rejection of the bytes 222..255), for a C-level wheel."""
    table = bytes(b % 37 for b in range(256))
    data = b""
    while len(data) < n:
        chunk = os.urandom(n + n // 6)
        data += chunk.translate(None, bytes(range(222, 256)))
    return data[:n].translate(table)


def main():
    import tarvolen_odds

    live_targets()
    live_agreement()
    live_session()
    print("targets: the walk beside the plain level-by-level solve (a fresh process each; wall time, CPU time,")
    print("peak memory above the interpreter's own):")
    quick = os.environ.get("TARVOLEN_BENCH_QUICK")
    for args, seconds, megabytes in [((0.1, 1000, 100, 500), 5.0, 100), ((1, 1000, 100, 500), 0.020, None)]:
        t, cpu, mem, states, p, profit = timed(args)
        limit = f"target <= {seconds:g} s" + (f" and <= {megabytes} MB" if megabytes else "")
        verdict = "met" if t <= seconds and (megabytes is None or mem <= megabytes) else "MISSED"
        print(
            f"  {args} walk:   {t:8.3f} s wall, {cpu:7.3f} s CPU, peak +{mem:6.0f} MB, {states:,} states "
            f"({limit}: {verdict})"
        )
        print(f"      P = {100 * p:.12f} %, expected profit {profit:+.9f}")
        if quick and args[0] < 1:
            print("      plain solve left out (TARVOLEN_BENCH_QUICK)")
            continue
        tg, cpug, memg, statesg, pg, profitg = timed(args, "levels")
        print(f"  {args} levels: {tg:8.3f} s wall, {cpug:7.3f} s CPU, peak +{memg:6.0f} MB, {statesg:,} states")
        print(
            f"      P = {100 * pg:.12f} %, expected profit {profitg:+.9f}; the walk differs by {abs(p - pg):.1e} "
            f"in the chance, {abs(profit - profitg):.1e} in the expected profit"
        )

    t = time.perf_counter()
    worst = agreement()
    print(
        f"agreement on the {len(TESTED)} settings the tests use (largest difference, walk against levels; "
        f"{time.perf_counter() - t:.1f} s for both):"
    )
    print(
        f"  chance {worst['probability']:.1e} (target <= 1e-12), expected profit {worst['expected_profit']:.1e} "
        f"(target <= 1e-9), table limit {worst['limit_probability']:.1e}, fall {worst['fall_probability']:.1e}"
    )

    print("cost against N = (goal + loss limit) / base unit (balance 1000, goal : loss limit = 1 : 5), the walk:")
    prev = None
    for n in (150, 300, 600, 1200, 2400, 6000):
        bu = 600 / n
        estimate = tarvolen_odds.cost(bu, 1000, 100, 500)["seconds"]
        t, cpu, mem, states, _, _ = timed((bu, 1000, 100, 500))
        growth = (
            ""
            if prev is None
            else f", x{states / prev[1]:.1f} states and x{cpu / prev[0]:.1f} CPU for x{n / prev[2]:g} N"
        )
        print(
            f"  N = {n:5d} (base unit {bu:g}): {t:.3f} s wall, {cpu:.3f} s CPU (estimated {estimate:.3f} s on two "
            f"cores), {states:,} states, peak +{mem:.0f} MB{growth}"
        )
        prev = (cpu, states, n)
    for args in [(0.05, 1000, 100, 500), (0.01, 1000, 100, 500)]:
        try:
            tarvolen_odds.exact(*args)
        except ValueError as e:
            print(f"  {args}: refused before it starts: {e}")
        else:
            print(f"  {args}: solved within the default max_seconds")

    print("the exact distribution (a fresh process each):")
    for args, spins in [
        ((1, 100, 20, 50), True),
        ((1, 1000, 100, 500), True),
        ((0.5, 1000, 100, 500), True),
        ((0.1, 1000, 100, 500), False),
        ((0.1, 1000, 100, 500), True),
    ]:
        print(f"  {args}{'' if spins else ' final balances only'}: {timed_distribution(args, spins)}")

    from tarvolen_tools import standin

    standin.install()  # the strategy module imports the host's modules by name as it loads
    import Tarvolen

    print("agreement with 1,000,000 sessions of the module's own simulator (C-level random wheel):")
    sessions = 1_000_000
    for args in [(1, 100, 20, 50), (2, 100, 30, 60), (0.5, 50, 10, 20), (1, 200, 10, 100), (5, 100, 20, 50)]:
        r = tarvolen_odds.exact(*args)
        p, spins = r["probability"], r["expected_spins"]
        wheel = type("Wheel", (), {})()
        wheel.spin_wheel = iter(random_wheel_bytes(int(sessions * spins * 1.2) + 100000)).__next__
        Tarvolen.Percentages = wheel
        t = time.perf_counter()
        yes = sum(Tarvolen.Tarvolen_Simulator(*args) == "yes" for _ in range(sessions))
        est = yes / sessions
        half = 3.290527 * math.sqrt(p * (1 - p) / sessions)
        verdict = "inside" if abs(est - p) <= half else "OUTSIDE"
        print(
            f"  {args}: exact {100 * p:.4f} %, simulated {100 * est:.4f} % "
            f"(99.9%: +-{100 * half:.4f}) {verdict}  [{time.perf_counter() - t:.1f} s]"
        )


if __name__ == "__main__":
    main()
