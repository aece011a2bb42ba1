"""A risk report for one setting of the strategy: exact odds beside the 10000-session
estimate, the best base unit by exact odds beside the one the search picks, and
pictures. Run: bash scripts/report.sh [--base-unit 1 --balance 100 --goal 20 --max-loss 50
                                       --table-limit 25 --chips 0.1,0.5,1,2,5,25 --out out/report]

Writes report.html (self-contained) and the PNG pictures into --out, and prints the
figures. Settings too large to solve exactly (or not in whole cents) fall back to a
simulation with its interval, and the report says so.
"""
import argparse
import base64
import html
import math
import random
import sys
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import tarvolen_odds  # noqa: E402
import Tarvolen  # noqa: E402

Z95, Z999 = 1.959964, 3.290527


class Progress:
    def __init__(self, total):
        self.total, self.done = total, 0

    def step(self, what):
        self.done += 1
        filled = int(30 * self.done / self.total)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (30 - filled)}] {self.done}/{self.total} {what:<40}")
        sys.stderr.flush()
        if self.done == self.total:
            sys.stderr.write("\n")


def interval(p, n, z=Z95):
    """Wilson score interval of a proportion."""
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return centre - half, centre + half


def random_wheel(seed):
    rng = random.Random(seed)
    module = types.ModuleType("Percentages")
    module.spin_wheel = lambda: rng.randint(0, 36)
    return module


def simulate_path(bu, initial, goal, max_loss, rng):
    """One session of the simulator's rules, keeping the balance after every spin."""
    balance = last = initial
    start = round(2 * bu, 2)
    bet, path = start, [initial]
    while balance >= initial - max_loss + bet and balance < initial + goal:
        balance = round(balance - bet, 2)
        number = rng.randint(0, 36)
        if 1 <= number <= 12 or 25 <= number <= 36:
            balance = round(balance + 3 * bet / 2, 2)
            if balance >= last:
                last, bet = balance, start
            else:
                bet = max(bet - start, start)
        else:
            bet = bet + round(4 * bu, 2)
        path.append(balance)
    return path


def deepest_fall(path):
    """The largest drop from the session's running high to a later balance."""
    high, fall = path[0], 0
    for balance in path:
        high = max(high, balance)
        fall = max(fall, high - balance)
    return fall


def fall_quantiles(bu, initial, goal, max_loss, shares=(0.5, 0.01)):
    """For each share q, the deepest fall f (a multiple of the base unit) that a session
    reaches with a chance of at least q, from the chain: the chance of a fall of f or
    more falls as f grows, so a binary search over f finds it."""
    step = round(bu * 100)
    top = round((initial + goal - (initial - max_loss)) * 100) // step + 1
    cache = {}

    def chance(k):
        if k not in cache:
            cache[k] = tarvolen_odds.exact(bu, initial, goal, max_loss, None, 20_000_000, k * step / 100)[
                "limit_probability"] if k > 0 else 1.0
        return cache[k]
    result = []
    for q in shares:
        lo, hi = 0, top  # chance(lo) >= q > chance(hi)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if chance(mid) >= q else (lo, mid)
        result.append(lo * step / 100)
    return result


def exact_or_simulated(bu, initial, goal, max_loss, limit=None):
    """The exact figures, or a simulation's when the chain cannot be solved exactly."""
    try:
        r = tarvolen_odds.exact(bu, initial, goal, max_loss, limit)
        r["exact"] = True
        return r
    except (ValueError, MemoryError) as e:
        old = Tarvolen.Percentages
        Tarvolen.Percentages = random_wheel(11)
        try:
            runs = [Tarvolen.Tarvolen_Simulator(bu, initial, goal, max_loss) == "yes" for _ in range(20000)]
        finally:
            Tarvolen.Percentages = old
        p = sum(runs) / len(runs)
        return {"exact": False, "why": str(e), "probability": p, "interval": interval(p, len(runs)),
                "sessions": len(runs)}


def eligible(bu, initial, goal, max_loss):
    return bu <= goal and bu <= initial and bu <= max_loss and round(2 * bu, 2) > 0


def png(fig, path):
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base-unit", type=float, default=1)
    ap.add_argument("--balance", type=float, default=100)
    ap.add_argument("--goal", type=float, default=20)
    ap.add_argument("--max-loss", type=float, default=50)
    ap.add_argument("--table-limit", type=float, default=None)
    ap.add_argument("--chips", default="0.1,0.5,1,2,5,25")
    ap.add_argument("--trials", type=int, default=20000, help="trials for how often the search picks worse")
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--curve-points", type=int, default=40, help="base units on the exact curve (steps of 0.25)")
    ap.add_argument("--out", default=str(ROOT / "out" / "report"))
    args = ap.parse_args(argv)

    def num(x):
        return int(x) if float(x).is_integer() else x
    bu, initial, goal, max_loss = (num(v) for v in (args.base_unit, args.balance, args.goal, args.max_loss))
    chips = [num(float(c)) for c in args.chips.split(",") if c.strip()]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(args.seed)
    grid = sorted({round(0.25 * k, 2) for k in range(1, args.curve_points + 1)}
                  | {c for c in chips if c <= 0.25 * args.curve_points})
    progress = Progress(3 + len(grid) + len(chips))

    exact = exact_or_simulated(bu, initial, goal, max_loss, args.table_limit)
    progress.step("exact odds")
    Tarvolen.Percentages = random_wheel(args.seed)
    estimate = Tarvolen.Tarvolen_Percentage(bu, initial, goal, max_loss, None, True)
    low, high = interval(estimate / 100, 10000)
    progress.step("10000-session estimate")

    # Every chip: exact odds where eligible, and the search's own pick.
    by_chip = {}
    for c in chips:
        by_chip[c] = exact_or_simulated(c, initial, goal, max_loss)["probability"] if eligible(
            c, initial, goal, max_loss) else 0.0
        progress.step(f"chip {c}")
    best_exact = max(chips, key=lambda c: (by_chip[c], -chips.index(c)))
    brisko = types.SimpleNamespace(get_base_units=lambda *a: list(chips))
    old_brisko, old_stdout = Tarvolen.Brisko, sys.stdout
    Tarvolen.Brisko = brisko
    sys.stdout = open("/dev/null", "w") if Path("/dev/null").exists() else sys.stdout
    try:
        picked, picked_pct = Tarvolen.Tarvolen_Optimal_Base_Unit("sim", "t", "USD", initial, goal, max_loss, None)
    finally:
        Tarvolen.Brisko, sys.stdout = old_brisko, old_stdout
    progress.step("optimal-base-unit search")
    # How often noisy estimates pick a worse chip: each estimate is a binomial draw.
    worse = 0
    for _ in range(args.trials):
        draws = [rng.binomialvariate(10000, by_chip[c]) if by_chip[c] > 0 else 0 for c in chips]
        pick = chips[draws.index(max(draws))]
        worse += by_chip[pick] < by_chip[best_exact] - 1e-12
    worse_share = worse / args.trials

    # Pictures.
    curve = []
    for g in grid:
        curve.append(exact_or_simulated(g, initial, goal, max_loss)["probability"] if eligible(
            g, initial, goal, max_loss) else 0.0)
        progress.step(f"curve at {g}")
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(grid, [100 * p for p in curve], label="exact")
    for c in chips:
        if eligible(c, initial, goal, max_loss) and c <= grid[-1]:
            Tarvolen.Percentages = random_wheel(rng.randrange(1 << 30))
            e = Tarvolen.Tarvolen_Percentage(c, initial, goal, max_loss, None, True) / 100
            lo, hi = interval(e, 10000)
            ax.errorbar([c], [100 * e], yerr=[[100 * (e - lo)], [100 * (hi - e)]], fmt="o", color="C1", capsize=3)
    ax.errorbar([], [], yerr=[], fmt="o", color="C1", label="10000-session estimate, 95%")
    ax.set_xlabel("base unit")
    ax.set_ylabel("chance of reaching the goal (%)")
    ax.legend()
    ax.grid(alpha=0.3)
    curve_png = png(fig, out / "probability_by_base_unit.png")

    fig, ax = plt.subplots(figsize=(7, 4))
    for _ in range(8):
        path = simulate_path(bu, initial, goal, max_loss, rng)
        ax.plot(range(len(path)), path, lw=1)
    ax.axhline(initial + goal, color="green", ls="--", lw=1, label="goal")
    ax.axhline(initial - max_loss, color="red", ls="--", lw=1, label="loss limit")
    ax.set_xlabel("spin")
    ax.set_ylabel("balance")
    ax.legend()
    paths_png = png(fig, out / "balance_paths.png")

    # The final balance and the session's length: exact where the chain can be
    # followed spin by spin, else from simulated sessions (and said so). The deepest
    # fall from a session's own high is always simulated.
    simulated = [simulate_path(bu, initial, goal, max_loss, rng) for _ in range(20000)]
    falls = sorted(deepest_fall(p) for p in simulated)
    try:
        dist = tarvolen_odds.distribution(bu, initial, goal, max_loss)
    except (ValueError, MemoryError):
        dist = None
    fig, ax = plt.subplots(figsize=(7, 4))
    if dist is not None:
        balances, probs = zip(*dist["final_balance"])
        ax.bar(balances, [100 * p for p in probs], width=max(float(bu) / 2, 0.05))
        ax.set_xlabel("final balance (exact)")
        ax.set_ylabel("chance (%)")
        cumulative, spins99 = 0.0, None
        for k, p in enumerate(dist["ends_at_spin"]):
            cumulative += p
            if cumulative >= 0.99:
                spins99 = k
                break
        spins_note = f"{spins99} (exact)"
    else:
        ax.hist([p[-1] for p in simulated], bins=60)
        ax.set_xlabel("final balance (20000 simulated sessions)")
        ax.set_ylabel("sessions")
        lengths = sorted(len(p) - 1 for p in simulated)
        spins_note = f"{lengths[int(0.99 * len(lengths))]} (simulated: too large to follow exactly)"
    hist_png = png(fig, out / "final_balance_histogram.png")

    # Figures, printed and in the page.
    rows = []
    if exact["exact"]:
        rows += [("Chance of reaching the goal (exact)", f"{100 * exact['probability']:.4f} %"),
                 ("Expected profit of a session (exact)", f"{exact['expected_profit']:+.4f}"),
                 ("Expected number of spins (exact)", f"{exact['expected_spins']:.2f}"),
                 ("99th percentile of the number of spins", spins_note),
                 ("Largest stake a session can reach", f"{exact['largest_stake_cents'] / 100:g}"),
                 ("States solved", f"{exact['states']:,} in {exact['levels']} levels of the high")]
        if args.table_limit is not None:
            rows.append((f"Chance a stake above the table limit {args.table_limit:g} is asked for",
                         f"{100 * exact['limit_probability']:.4f} %"))
    else:
        lo, hi = exact["interval"]
        rows += [("Exact odds", f"not solved: {exact['why']}"),
                 ("Chance of reaching the goal (simulated)",
                  f"{100 * exact['probability']:.2f} % (95%: {100 * lo:.2f} to {100 * hi:.2f}, "
                  f"{exact['sessions']} sessions)")]
    try:
        median, p99 = fall_quantiles(bu, initial, goal, max_loss)
        rows.append(("Deepest fall from a session's own high (exact)",
                     f"median {median:g}, 99th percentile {p99:g} (20000 simulated sessions: median "
                     f"{falls[len(falls) // 2]:g}, 99th percentile {falls[int(0.99 * len(falls))]:g})"))
    except (ValueError, MemoryError):
        rows.append(("Deepest fall from a session's own high (20000 simulated sessions)",
                     f"median {falls[len(falls) // 2]:g}, 99th percentile {falls[int(0.99 * len(falls))]:g}, "
                     f"worst {falls[-1]:g}"))
    inside = exact["exact"] and low <= exact["probability"] <= high
    rows += [("Tarvolen_Percentage estimate (10000 sessions)",
              f"{estimate:.2f} % (95%: {100 * low:.2f} to {100 * high:.2f})"
              + (" — contains the exact value" if inside else "")),
             ("Best base unit by exact odds", f"{best_exact} ({100 * by_chip[best_exact]:.4f} %)"),
             ("Tarvolen_Optimal_Base_Unit's pick", f"{picked} (estimated {picked_pct} %, exact "
                                                   f"{100 * by_chip.get(picked, 0):.4f} %)"),
             ("How often the search picks a worse chip", f"{100 * worse_share:.1f} % of {args.trials} searches")]
    title = f"Tarvolen risk report: base unit {bu}, balance {initial}, goal {goal}, loss limit {max_loss}"
    print(title)
    for k, v in rows:
        print(f"  {k}: {v}")

    def img(path):
        return f'<img alt="{path.stem}" src="data:image/png;base64,{base64.b64encode(path.read_bytes()).decode()}">'
    page = (f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{html.escape(title)}</title>"
            "<style>body{font-family:sans-serif;max-width:60em;margin:2em auto}td{padding:.2em .8em}"
            "tr:nth-child(odd){background:#f3f3f3}</style></head><body>"
            f"<h1>{html.escape(title)}</h1><table>"
            + "".join(f"<tr><td>{html.escape(k)}</td><td>{html.escape(v)}</td></tr>" for k, v in rows)
            + "</table><h2>Chance of reaching the goal by base unit</h2>" + img(curve_png)
            + "<h2>Simulated balance paths</h2>" + img(paths_png)
            + "<h2>Final balance</h2>" + img(hist_png) + "</body></html>")
    (out / "report.html").write_text(page)
    print(f"Report: {out / 'report.html'} (pictures beside it)")


if __name__ == "__main__":
    main()
