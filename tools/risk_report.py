"""A risk report for one setting of the strategy: exact odds and the figures a player
asks for, beside the 10000-session estimate; every chip of the table solved exactly,
with the best base unit by exact odds beside the one the search picks; the same goal
chased by flat bets and by bold play; sessions back to back; and pictures.
Run: bash scripts/report.sh [--base-unit 1 --balance 100 --goal 20 --max-loss 50
                             --table-limit 25 --chips 0.1,0.5,1,2,5,25 --out out/report]

Writes report.html (self-contained) and the PNG pictures into --out, and prints the
figures. A setting that cannot be solved exactly (amounts not in whole cents, or a
solve longer than allowed) is simulated instead, and the report marks it so. A bad
command line is said in one sentence, with exit status 2, before anything is solved.
"""

import argparse
import base64
import html
import itertools
import math
import random
import sys
import tempfile
import types
from pathlib import Path

import matplotlib
import matplotlib.pyplot as plt
import matplotlib.ticker
import numpy as np
import Tarvolen
import tarvolen_odds

from tools import player_figures as pf

matplotlib.use("Agg")

ROOT = Path(__file__).resolve().parent.parent

Z95 = 1.959964
MODEL = (
    "a single-zero wheel of 37 numbers; every spin stakes on two dozens, and the stake is both bets "
    "together: 24 of the 37 numbers win half the stake net, 13 lose it, so a spin gives back 1/37 of "
    "its stake on average. The table limit is applied only where it is given (the line that names it)."
)
AHEAD_AFTER = (1, 10, 50, 100)


class Progress:
    """A bar on stderr that names the step now running."""

    def __init__(self, total):
        self.total, self.done, self.running = total, 0, False

    def start(self, what):
        if self.running:
            self.done += 1
        self.running = True
        self._draw(what)

    def finish(self):
        self.done, self.running = self.total, False
        self._draw("done")
        sys.stderr.write("\n")

    def _draw(self, what):
        filled = int(30 * self.done / self.total)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (30 - filled)}] {self.done}/{self.total} {what:<48}")
        sys.stderr.flush()


def interval(p, n, z=Z95):
    """Wilson score interval of a proportion."""
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return centre - half, centre + half


def random_wheel(seed):
    """The wheel `random.Random(seed).randint(0, 36)` draws, spin for spin, served from C
    (the simulator calls it hundreds of millions of times). randint(0, 36) takes the top
    6 bits of one 32-bit word of the generator and draws again while they are 37 or more;
    getrandbits(32 * n) hands out the next n words in order."""
    rng = random.Random(seed)

    def numbers(words=1 << 16):
        while True:
            top = np.frombuffer(rng.getrandbits(32 * words).to_bytes(4 * words, "little"), dtype="<u4") >> 26
            yield top[top < 37].astype(np.uint8).tobytes()

    module = types.ModuleType("Percentages")
    module.spin_wheel = itertools.chain.from_iterable(numbers()).__next__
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


def eligible(bu, initial, goal, max_loss):
    return bu <= goal and bu <= initial and bu <= max_loss and round(2 * bu, 2) > 0


class Solves:
    """Every solve of the report, each done once: exact where the chain can be solved,
    else simulated (20000 sessions) and said so."""

    def __init__(self, initial, goal, max_loss):
        self.initial, self.goal, self.max_loss = initial, goal, max_loss
        self.cache = {}

    def _once(self, key, work):
        if key not in self.cache:
            try:
                self.cache[key] = (work(), None)
            except (ValueError, MemoryError) as e:
                self.cache[key] = (None, str(e))
        value, why = self.cache[key]
        if why is not None:
            raise ValueError(why)
        return value

    def exact(self, bu, limit=None, fall=None):
        return self._once(
            ("exact", bu, limit, fall),
            lambda: tarvolen_odds.exact(bu, self.initial, self.goal, self.max_loss, limit, fall=fall),
        )

    def distribution(self, bu):
        """The exact distribution; its spin counts are left out where they would take too
        long (then "spins_note" says why)."""

        def work():
            try:
                return tarvolen_odds.distribution(bu, self.initial, self.goal, self.max_loss)
            except ValueError as e:
                if "spins=False" not in str(e):
                    raise
                d = tarvolen_odds.distribution(bu, self.initial, self.goal, self.max_loss, spins=False)
                d["spins_note"] = str(e)
                return d

        return self._once(("distribution", bu), work)

    def cost(self, bu):
        try:
            return tarvolen_odds.cost(bu, self.initial, self.goal, self.max_loss)["seconds"]
        except ValueError:
            return math.inf

    def simulated(self, bu, sessions=20000):
        def work():
            old = Tarvolen.Percentages
            Tarvolen.Percentages = random_wheel(11)
            try:
                yes = sum(
                    Tarvolen.Tarvolen_Simulator(bu, self.initial, self.goal, self.max_loss) == "yes"
                    for _ in range(sessions)
                )
            finally:
                Tarvolen.Percentages = old
            return yes / sessions

        return self._once(("simulated", bu), work)

    def chance(self, bu):
        """(chance of the goal, exact?, why not exact): 0 for a chip the search skips,
        None where it cannot be solved exactly (the caller says what stands in)."""
        if not eligible(bu, self.initial, self.goal, self.max_loss):
            return 0.0, True, None
        try:
            return self.exact(bu)["probability"], True, None
        except ValueError as e:
            return None, False, str(e)


def fall_quantiles(solves, bu, shares=(0.5, 0.01)):
    """For each share q, the deepest fall f (a multiple of the base unit) that a session
    reaches with a chance of at least q, from the chain: the chance of a fall of f or
    more falls as f grows, so a binary search over f finds it."""
    step = round(bu * 100)
    top = round((solves.goal + solves.max_loss) * 100) // step + 1

    def chance(k):
        return solves.exact(bu, fall=k * step / 100)["fall_probability"] if k > 0 else 1.0

    result = []
    for q in shares:
        lo, hi = 0, top  # chance(lo) >= q > chance(hi)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if chance(mid) >= q else (lo, mid)
        result.append(lo * step / 100)
    return result


def search_with_its_estimates(chips, initial, goal, max_loss):
    """Tarvolen_Optimal_Base_Unit over the chips on the wheel now set, and the
    10000-session estimate it made of each chip (it looks Tarvolen_Percentage up in
    the module's namespace, so a wrapper sees every estimate)."""
    estimates = {}
    own = Tarvolen.Tarvolen_Percentage

    def recording(bu, *rest):
        estimates[bu] = value = own(bu, *rest)
        return value

    brisko = types.SimpleNamespace(get_base_units=lambda *a: list(chips))
    old_brisko, old_stdout = Tarvolen.Brisko, sys.stdout
    Tarvolen.Brisko, Tarvolen.Tarvolen_Percentage = brisko, recording
    sys.stdout = open("/dev/null", "w") if Path("/dev/null").exists() else sys.stdout
    try:
        picked, picked_pct = Tarvolen.Tarvolen_Optimal_Base_Unit("sim", "t", "USD", initial, goal, max_loss, None)
    finally:
        if sys.stdout is not old_stdout:
            sys.stdout.close()
        Tarvolen.Brisko, Tarvolen.Tarvolen_Percentage, sys.stdout = old_brisko, own, old_stdout
    return picked, picked_pct, estimates


# The curve's points are bounded by count, whatever the chips' range: every cent where
# the range has no more, else this many spread evenly on a log scale.
MAX_CURVE_POINTS = 2500
# A point whose solve is estimated at most this is cheap; the cheap points together
# may take up to CHEAP_SECONDS (the dearer ones have the report's --curve-seconds).
CHEAP = 0.02
CHEAP_SECONDS = 10.0


def curve_candidates(lo_c, hi_c, count=MAX_CURVE_POINTS):
    """(cents, every cent?): the cents from lo_c to hi_c, or `count` of them spread on a
    log scale where there are more."""
    if hi_c - lo_c + 1 <= count:
        return list(range(lo_c, hi_c + 1)), True
    ratio = hi_c / lo_c
    return sorted({min(hi_c, max(lo_c, round(lo_c * ratio ** (i / (count - 1))))) for i in range(count)}), False


def curve_points(solves, lo, hi, marked, budget):
    """Base units for the curve of the chance: every cent from lo to hi whose solve is
    cheap (the curve jumps from one cent to the next), the marked ones always, and in
    the dearer part a cent every 5 while the estimated time allows. Where lo to hi
    holds more than MAX_CURVE_POINTS cents, that many spread over it stand in for
    every cent (and are drawn as samples)."""
    cents, every_cent = curve_candidates(math.ceil(lo * 100 - 1e-9), math.floor(hi * 100 + 1e-9))
    cost = {c: solves.cost(c / 100) for c in cents}
    spent = sum(solves.cost(m) for m in marked if math.isfinite(solves.cost(m)))
    chosen = set()
    for c in sorted((c for c in cents if cost[c] <= CHEAP), key=cost.get):
        if spent + cost[c] > CHEAP_SECONDS:
            break
        chosen.add(c)
        spent += cost[c]
    every = sorted(chosen)
    for c in sorted((c for c in cents if (c % 5 == 0 or not every_cent) and c not in chosen), key=cost.get):
        if spent + cost[c] > budget:
            break
        chosen.add(c)
        spent += cost[c]
    points = sorted({c / 100 for c in chosen} | set(marked))
    return points, (every[0] / 100 if every and every_cent else None)


# Every file a report writes into its folder; a run removes those it did not write
# itself, so that no picture of an earlier run stands beside the new report.
REPORT_FILES = (
    "report.html",
    "probability_by_base_unit.png",
    "balance_paths.png",
    "final_balance_histogram.png",
    "sessions_back_to_back.png",
)


def leave_only(out, written):
    for name in REPORT_FILES:
        if name not in written:
            (out / name).unlink(missing_ok=True)


def png(fig, path):
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def percent(p, places=4):
    return f"{100 * p:.{places}f} %"


def money(x):
    return f"{x + 0.0:.2f}"  # + 0.0: no "-0.00" for a loss of nothing


def mean_loss(x):
    return "none: the goal is always reached" if math.isnan(x) else money(x)


# Sessions back to back are followed on the grid of the base unit: the totals of the
# most sessions in a row take at most this many steps (some 130 MB of transforms).
MAX_TOTALS = 1 << 23


def wallet_figure(outcome, wallet, need):
    """The wallet's line of the report: the chance it is lost before it doubles, or why
    there is none."""
    try:
        lost = pf.wallet_lost_before_doubling(outcome, wallet, need)
    except pf.TooLarge as e:
        return f"not followed: {e}"
    if lost is None:
        return "never: no session changes the wallet, so it is never lost and never doubles"
    return percent(lost, 2)


def why_no_play(bu, goal, max_loss):
    """Why a session of these settings places no stake at all, or None when it plays."""
    stake = round(2 * bu, 2)
    if goal <= 0:
        return f"it ends at once: a goal of {goal:g} is reached before any spin"
    if stake > max_loss:
        return f"it cannot play: its first stake {stake:g} is above the loss limit {max_loss:g}"
    return None


def spins_percentile(ends, share):
    cumulative = 0.0
    for k, p in enumerate(ends):
        cumulative += p
        if cumulative >= share:
            return k
    return None


def draw_curve(points, chances, dense_from, chips, chip_chances, estimates, out):
    """The chance by base unit as it is: steps over the cents solved one after another,
    dots where only some cents are solved, the chips marked, the search's estimates
    with their intervals, and anything simulated with a mark of its own."""
    fig, ax = plt.subplots(figsize=(8, 4.5))
    exact = [(b, p) for b, (p, is_exact) in zip(points, chances) if is_exact]
    dense = [(b, p) for b, p in exact if dense_from is not None and b >= dense_from]
    sparse = [(b, p) for b, p in exact if dense_from is None or b < dense_from]
    if dense:
        ax.step(
            *zip(*[(b, 100 * p) for b, p in dense]),
            where="mid",
            lw=1,
            color="C0",
            label=f"exact, every cent from {dense_from:g}",
        )
    if sparse:
        ax.plot(*zip(*[(b, 100 * p) for b, p in sparse]), ".", color="C0", ms=4, label="exact, sampled cents")
    shown = [(c, p) for c, (p, is_exact) in chip_chances.items() if is_exact]
    if shown:
        ax.plot(*zip(*[(c, 100 * p) for c, p in shown]), "D", color="C2", ms=6, label="chips of the table (exact)")
    simulated = [(b, p) for b, (p, is_exact) in zip(points, chances) if not is_exact]
    if simulated:
        ax.plot(
            *zip(*[(b, 100 * p) for b, p in simulated]),
            "x",
            color="C3",
            ms=8,
            mew=2,
            label="simulated: not solved exactly",
        )
    for c, e in estimates.items():
        lo, hi = interval(e / 100, 10000)
        ax.errorbar([c], [e], yerr=[[e - 100 * lo], [100 * hi - e]], fmt="o", color="C1", capsize=3, ms=4)
    if estimates:
        ax.errorbar([], [], yerr=[], fmt="o", color="C1", label="the search's 10000-session estimates, 95%")
    if max(points) / min(points) > 20:
        ax.set_xscale("log")
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xticks(sorted(set(chip_chances)), [f"{c:g}" for c in sorted(set(chip_chances))])
    ax.set_ylim(bottom=0, top=max(5.0, 100 * max(p for p, _ in chances) * 1.1))
    ax.set_xlabel("base unit")
    ax.set_ylabel("chance of reaching the goal (%)")
    ax.legend(fontsize=8, loc="lower right")
    ax.grid(alpha=0.3)
    return png(fig, out / "probability_by_base_unit.png")


def draw_finals(outcome, initial, goal, max_loss, out):
    """The final balance: the split first, then the chance of every final balance."""
    unit = outcome.unit / 100
    balances = initial + outcome.profits() / 100
    reached = float(outcome.chances[balances >= initial + goal - 1e-9].sum())
    down = float(outcome.chances[balances < initial - 1e-9].sum())
    other = max(0.0, 1.0 - reached - down)
    fig, (top, detail) = plt.subplots(2, 1, figsize=(8, 6), gridspec_kw={"height_ratios": [1, 3]})
    parts = [
        ("reached the goal", reached, "C2"),
        ("stopped at the loss limit", down, "C3"),
        ("other (short of the goal, not down)", other, "C7"),
    ]
    left = 0.0
    for name, share, colour in parts:
        top.barh([0], [100 * share], left=[left], color=colour, label=f"{name}: {100 * share:.2f} %")
        left += 100 * share
    top.set_xlim(0, 100)
    top.set_yticks([])
    top.set_xlabel("share of sessions (%)")
    top.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.6), ncol=3, frameon=False)
    top.set_title("How sessions end", fontsize=10)
    keep = outcome.chances * 100 >= 1e-6
    colours = np.where(balances >= initial + goal - 1e-9, "C2", np.where(balances < initial - 1e-9, "C3", "C7"))
    detail.bar(balances[keep], 100 * outcome.chances[keep], width=max(unit, 0.05) * 0.9, color=colours[keep])
    detail.set_yscale("log")
    detail.set_title("The chance of each final balance (down to 1e-6 %)", fontsize=10)
    detail.axvline(initial, color="black", lw=1, ls="-", label=f"starting balance {initial:g}")
    detail.axvline(initial + goal, color="green", lw=1, ls="--", label="goal")
    detail.axvline(initial - max_loss, color="red", lw=1, ls="--", label="loss limit")
    detail.set_xlabel("final balance (exact)")
    detail.set_ylabel("chance (%, log scale)")
    detail.legend(fontsize=8)
    return png(fig, out / "final_balance_histogram.png")


def draw_back_to_back(ahead, outcome, out):
    """The chance of being ahead after n sessions, and the total after 10 and 100."""
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    for name, curve in ahead.items():
        left.plot(list(curve), [100 * p for p in curve.values()], ".-", ms=3, label=name)
    left.set_xlabel("sessions back to back")
    left.set_ylabel("chance of being ahead (%)")
    left.set_ylim(bottom=0)
    left.grid(alpha=0.3)
    left.legend(fontsize=8)
    for n in (10, 100):
        low, chances = pf.after_sessions(outcome, n)
        totals = (low + np.arange(len(chances))) * outcome.unit / 100
        keep = chances > 1e-9
        right.plot(totals[keep], 100 * chances[keep], lw=1, label=f"after {n} sessions")
    right.axvline(0, color="black", lw=1)
    right.set_xlabel("total profit (exact)")
    right.set_ylabel("chance (%)")
    right.legend(fontsize=8)
    return png(fig, out / "sessions_back_to_back.png")


def table(rows):
    return (
        "<table>"
        + "".join("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in r) + "</tr>" for r in rows)
        + "</table>"
    )


class ReportArguments(argparse.ArgumentParser):
    """argparse, with a bad command line said in one sentence (and exit status 2)."""

    def error(self, message):
        self.exit(2, f"risk report: {message.rstrip('.')}.\n")


LARGEST_AMOUNT = 1e9
MAX_CHIPS = 100
MAX_TRIALS = 1_000_000


def amount(what, low, above=False, high=LARGEST_AMOUNT):
    """An argparse type: a finite number from `low` (or above it) to `high`."""

    def parse(text):
        try:
            x = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be a number (not {text!r})") from None
        if not math.isfinite(x):
            raise argparse.ArgumentTypeError(f"{what} must be a finite number (not {text!r})")
        if x < low or (above and x == low) or x > high:
            bound = f"above {low:g}" if above else f"at least {low:g}"
            raise argparse.ArgumentTypeError(f"{what} must be {bound} and at most {high:,.0f} (not {text!r})")
        return x

    return parse


def whole(what, low, high):
    def parse(text):
        try:
            n = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be a whole number (not {text!r})") from None
        if not low <= n <= high:
            raise argparse.ArgumentTypeError(f"{what} must be from {low:,} to {high:,} (not {text!r})")
        return n

    return parse


def chip_list(text):
    """The table's chips: 1 to MAX_CHIPS amounts of at least a cent."""
    parts = [part.strip() for part in text.split(",") if part.strip()]
    if not parts:
        raise argparse.ArgumentTypeError("give at least one chip, such as 0.1,0.5,1,2,5,25")
    if len(parts) > MAX_CHIPS:
        raise argparse.ArgumentTypeError(f"give at most {MAX_CHIPS} chips")
    return [amount("a chip", 0.01)(part) for part in parts]


def arguments(argv):
    ap = ReportArguments(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base-unit", type=amount("the base unit", 0.01), default=1)
    ap.add_argument("--balance", type=amount("the balance", 0, above=True), default=100)
    ap.add_argument("--goal", type=amount("the goal", 0), default=20)
    ap.add_argument("--max-loss", type=amount("the loss limit", 0), default=50)
    ap.add_argument("--table-limit", type=amount("the table limit", 0, above=True), default=None)
    ap.add_argument("--chips", type=chip_list, default="0.1,0.5,1,2,5,25")
    ap.add_argument(
        "--trials",
        type=whole("the trials", 1, MAX_TRIALS),
        default=20000,
        help="trials of the binomial model of the search",
    )
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--spins-per-hour", type=amount("the spins per hour", 0, above=True, high=1e6), default=60)
    ap.add_argument(
        "--wallet",
        type=amount("the wallet", 0, above=True),
        default=None,
        help="for sessions back to back (10 loss limits)",
    )
    ap.add_argument(
        "--curve-seconds",
        type=amount("the curve's seconds", 0, high=3600),
        default=3,
        help="estimated time for the dearer points of the curve (below a cent every 5)",
    )
    ap.add_argument("--out", default=str(ROOT / "out" / "report"))
    args = ap.parse_args(argv)
    try:
        check_out(Path(args.out))
    except ValueError as e:
        ap.error(str(e))
    return args


def check_out(out):
    """The output folder must be a folder the report can write into; it is made if
    missing. Checked before anything is solved."""
    for part in (out, *out.parents):
        if part.exists():
            if not part.is_dir():
                raise ValueError(
                    f"the output folder {out} cannot be made: {part} is a file"
                    if part != out
                    else f"the output folder {out} is a file"
                )
            break
    try:
        out.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=out):
            pass
    except OSError as e:
        raise ValueError(f"cannot write into the output folder {out}: {e.strerror or e}") from None


def main(argv=None):
    args = arguments(argv)

    def num(x):
        return int(x) if float(x).is_integer() else x

    bu, initial, goal, max_loss = (num(v) for v in (args.base_unit, args.balance, args.goal, args.max_loss))
    chips = [num(c) for c in args.chips]
    wallet = num(args.wallet if args.wallet is not None else 10 * max_loss)
    out = Path(args.out)
    rng = random.Random(args.seed)
    solves = Solves(initial, goal, max_loss)
    progress = Progress(9)

    # The setting itself.
    progress.start(f"exact odds and distribution at base unit {bu}")
    try:
        exact = solves.exact(bu, args.table_limit)
        dist = solves.distribution(bu)
        why_not = None
    except ValueError as e:
        exact = dist = None
        why_not = str(e)
    progress.start("10000-session estimate")
    Tarvolen.Percentages = random_wheel(args.seed)
    estimate = Tarvolen.Tarvolen_Percentage(bu, initial, goal, max_loss, None, True)
    low, high = interval(estimate / 100, 10000)

    # Every chip, exact where it can be; where it cannot, the search's own 10000-session
    # estimate stands in, marked, and the chip is left out of the best.
    progress.start("every chip: " + ", ".join(map(str, chips)))
    chip_chances = {c: solves.chance(c)[:2] for c in chips}
    exact_chips = [c for c in chips if chip_chances[c][1] and eligible(c, initial, goal, max_loss)]
    best_exact = max(exact_chips, key=lambda c: (chip_chances[c][0], -chips.index(c))) if exact_chips else None
    progress.start("the search over the chips (simulated, as it runs)")
    picked, picked_pct, estimates = search_with_its_estimates(chips, initial, goal, max_loss)
    for c, (_, is_exact) in chip_chances.items():
        if not is_exact:
            chip_chances[c] = (estimates[c] / 100, False)
    # How often noisy estimates pick a worse chip: each estimate is a binomial draw.
    worse = 0
    by_chip = {c: p for c, (p, _) in chip_chances.items()}
    if best_exact is not None:
        for _ in range(args.trials):
            draws = [rng.binomialvariate(10000, by_chip[c]) if by_chip[c] > 0 else 0 for c in chips]
            pick = chips[draws.index(max(draws))]
            worse += by_chip[pick] < by_chip[best_exact] - 1e-12
    worse_share = worse / args.trials

    progress.start("deepest fall from the session's high")
    try:
        falls = fall_quantiles(solves, bu)
    except ValueError as e:
        falls = str(e)

    # The same goal chased plainly, and sessions back to back, from exact distributions.
    progress.start("flat bets, bold play, sessions back to back")
    unit, start, goal_c, loss_c = (round(x * 100) for x in (bu, initial, goal, max_loss))
    plain = {}
    if dist is not None:
        plain["Tarvolen"] = pf.Outcome.from_distribution(
            dist["final_balance"], unit, start, dist["expected_spins"], 100 * dist["expected_wagered"]
        )
        plain[f"flat bets of {2 * bu:g}"] = pf.flat_bets(unit, goal_c, loss_c)
        plain["bold play"] = pf.bold_play(unit, goal_c, loss_c)
    player = {name: pf.figures(o, goal_c, loss_c, args.spins_per_hour) for name, o in plain.items()}
    drawn = sorted(set(range(1, 11)) | set(range(15, max(AHEAD_AFTER) + 1, 5)) | set(AHEAD_AFTER))
    widest = max((len(o.chances) for o in plain.values()), default=0) * max(AHEAD_AFTER)
    back_to_back_why = (
        f"not followed: the totals of {max(AHEAD_AFTER)} sessions span {widest:,} steps of the base "
        f"unit, more than the {MAX_TOTALS:,} followed here"
        if widest > MAX_TOTALS
        else None
    )
    ahead = {} if back_to_back_why else {name: {n: pf.chance_ahead(o, n) for n in drawn} for name, o in plain.items()}
    wallet_lost = {name: wallet_figure(o, round(wallet * 100), loss_c) for name, o in plain.items()}

    progress.start("the curve of the chance by base unit")
    span = [c for c in chips] + [bu]
    points, dense_from = curve_points(solves, min(span), max(span), span, args.curve_seconds)
    curve = [solves.chance(b)[:2] for b in points]
    curve = [
        (p, True) if is_exact else (chip_chances[b][0] if b in chip_chances else solves.simulated(b), False)
        for b, (p, is_exact) in zip(points, curve)
    ]

    progress.start("pictures")
    curve_png = draw_curve(points, curve, dense_from, chips, chip_chances, estimates, out)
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
    pictures = [("Chance of reaching the goal by base unit", curve_png), ("Simulated balance paths", paths_png)]
    if plain:
        pictures.append(("Final balance", draw_finals(plain["Tarvolen"], initial, goal, max_loss, out)))
        if not back_to_back_why:
            pictures.append(("Sessions back to back", draw_back_to_back(ahead, plain["Tarvolen"], out)))

    # Figures, printed and in the page.
    progress.start("the page")
    rows = [("Model", MODEL)]
    if why_no_play(bu, goal, max_loss):
        rows.append(
            (
                "The session",
                why_no_play(bu, goal, max_loss) + ": it never changes the balance, and every "
                "figure below is that of a session that ends where it starts",
            )
        )
    if exact is not None:
        me = player["Tarvolen"]
        most = 0.8 * max_loss
        ends = dist.get("ends_at_spin")
        p99 = (
            f"{spins_percentile(ends, 0.99)} (exact)"
            if ends is not None
            else f"not counted exactly: {dist['spins_note']}"
        )
        rows += [
            ("Chance of reaching the goal (exact)", percent(exact["probability"])),
            ("Chance of not reaching the goal (exact)", percent(me.miss_goal)),
            ("Mean loss when the goal is not reached (exact)", mean_loss(me.mean_loss_when_missed)),
            (f"Chance of losing at least 80 % of the loss limit ({most:g} or more) (exact)", percent(me.lose_most)),
            ("Expected profit of a session (exact)", f"{exact['expected_profit']:+.4f}"),
            (
                "Expected amount wagered in a session (exact)",
                f"{exact['expected_wagered']:.2f}; the expected profit is -1/37 of it "
                f"({-exact['expected_wagered'] / 37 + 0.0:+.4f}): the wheel's edge on every stake",
            ),
            (
                "Loss per 100 spins (exact)",
                f"{money(me.loss_per_100_spins)}; per hour at "
                f"{args.spins_per_hour:g} spins an hour: {money(me.loss_per_hour)}",
            ),
            ("Expected number of spins (exact)", f"{exact['expected_spins']:.2f}"),
            ("99th percentile of the number of spins", p99),
            ("Largest stake a session can reach", f"{exact['largest_stake_cents'] / 100:g}"),
            ("States solved", f"{exact['states']:,} in {exact['levels']} levels of the high"),
        ]
        if args.table_limit is not None:
            rows.append(
                (
                    f"Chance a stake above the table limit {args.table_limit:g} is asked for",
                    percent(exact["limit_probability"]),
                )
            )
    else:
        p = solves.simulated(bu)
        lo, hi = interval(p, 20000)
        rows += [
            ("Exact odds", f"not solved: {why_not}"),
            (
                "Chance of reaching the goal (simulated)",
                f"{100 * p:.2f} % (95%: {100 * lo:.2f} to {100 * hi:.2f}, 20000 sessions)",
            ),
        ]
    if isinstance(falls, list):
        rows.append(
            (
                "Deepest fall from a session's own high (exact)",
                f"median {falls[0]:g}, 99th percentile {falls[1]:g} (measured from the highest balance the "
                f"session has reached, not from its start, so it can exceed the loss limit)",
            )
        )
    else:
        rows.append(("Deepest fall from a session's own high", f"not solved exactly: {falls}"))
    inside = exact is not None and low <= exact["probability"] <= high
    rows += [
        (
            "Tarvolen_Percentage estimate (10000 sessions)",
            f"{estimate:.2f} % (95%: {100 * low:.2f} to {100 * high:.2f})"
            + (" — contains the exact value" if inside else ""),
        ),
        (
            "Best base unit by exact odds",
            f"{best_exact} ({percent(by_chip[best_exact])})"
            if best_exact is not None
            else "none: no chip is both played and solved exactly",
        ),
        (
            "Tarvolen_Optimal_Base_Unit's pick",
            f"{picked} (estimated {picked_pct} %, "
            + (
                f"exact {percent(by_chip[picked])})"
                if chip_chances.get(picked, (0, False))[1]
                else "not solved exactly)"
            ),
        ),
        (
            "How often the search picks a worse chip",
            f"{100 * worse_share:.1f} % of {args.trials} searches (a binomial model: each chip's 10000-session "
            f"estimate drawn around its exact chance; not searches run)"
            if best_exact is not None
            else "not modelled: no chip is both played and solved exactly",
        ),
    ]

    chip_rows = [("chip", "chance of reaching the goal", "expected profit of a session")]
    for c in chips:
        p, is_exact = chip_chances[c]
        if not eligible(c, initial, goal, max_loss):
            chip_rows.append((c, "not played: the chip is above the goal, the balance or the loss limit", "-"))
        elif is_exact:
            chip_rows.append((c, percent(p) + " (exact)", f"{solves.exact(c)['expected_profit']:+.2f} (exact)"))
        else:
            chip_rows.append(
                (
                    c,
                    f"{100 * p:.2f} % (the search's 10000-session estimate: not solved exactly: "
                    f"{solves.chance(c)[2]})",
                    "-",
                )
            )

    plain_rows = []
    if plain:
        names = list(plain)
        most = 0.8 * max_loss
        plain_rows = [
            ("", *names),
            ("chance of reaching the goal", *(percent(player[n].reach_goal, 2) for n in names)),
            ("chance of not reaching it", *(percent(player[n].miss_goal, 2) for n in names)),
            ("mean loss when it is not reached", *(mean_loss(player[n].mean_loss_when_missed) for n in names)),
            (f"chance of losing {most:g} or more", *(percent(player[n].lose_most, 2) for n in names)),
            ("expected profit of a session", *(f"{player[n].expected_profit:+.2f}" for n in names)),
            ("expected amount wagered", *(money(player[n].wagered) for n in names)),
            ("-1/37 of the amount wagered", *(f"{-player[n].wagered / 37 + 0.0:+.2f}" for n in names)),
            ("expected number of spins", *(f"{player[n].spins:.1f}" for n in names)),
            ("loss per 100 spins", *(money(player[n].loss_per_100_spins) for n in names)),
            (f"loss per hour at {args.spins_per_hour:g} spins", *(money(player[n].loss_per_hour) for n in names)),
        ]
        back_rows = [("", *names)]
        if back_to_back_why:
            back_rows.append(("sessions in a row", *([back_to_back_why] * len(names))))
        else:
            back_rows += [
                (
                    f"chance of being ahead after {n} session{'s' * (n > 1)}",
                    *(percent(ahead[name][n], 2) for name in names),
                )
                for n in AHEAD_AFTER
            ]
            for n in (10, 100):
                back_rows.append(
                    (
                        f"total after {n} sessions: 5 %, median, 95 %",
                        *(", ".join(f"{t / 100:+g}" for t in pf.total_quantiles(plain[name], n)) for name in names),
                    )
                )
        back_rows.append(
            (
                f"chance a wallet of {wallet:g} falls below the loss limit ({max_loss:g}) before it "
                f"doubles to {2 * wallet:g}",
                *(wallet_lost[name] for name in names),
            )
        )
    else:
        back_rows = []

    progress.finish()
    title = f"Tarvolen risk report: base unit {bu}, balance {initial}, goal {goal}, loss limit {max_loss}"
    sections = [
        ("Every chip of the table", chip_rows),
        ("The same goal and loss limit, played plainly (exact)", plain_rows),
        ("Sessions back to back (exact, from the one-session distribution)", back_rows),
    ]
    print(title)
    for k, v in rows:
        print(f"  {k}: {v}")
    for heading, body in sections:
        if not body:
            continue
        print(heading + ":")
        widths = [max(len(str(r[i])) for r in body) for i in range(len(body[0]))]
        for r in body:
            print("  " + "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())

    def img(path):
        return f'<img alt="{path.stem}" src="data:image/png;base64,{base64.b64encode(path.read_bytes()).decode()}">'

    page = (
        f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{html.escape(title)}</title>"
        "<style>body{font-family:sans-serif;max-width:60em;margin:2em auto}td{padding:.2em .8em}"
        "tr:nth-child(odd){background:#f3f3f3}img{max-width:100%}</style></head><body>"
        f"<h1>{html.escape(title)}</h1>"
        + table(rows)
        + "".join(f"<h2>{html.escape(h)}</h2>" + table(b) for h, b in sections if b)
        + "".join(f"<h2>{html.escape(h)}</h2>" + img(p) for h, p in pictures)
        + "</body></html>"
    )
    (out / "report.html").write_text(page)
    leave_only(out, {"report.html", *(path.name for _, path in pictures)})
    print(f"Report: {out / 'report.html'} (pictures beside it)")


if __name__ == "__main__":
    main()
