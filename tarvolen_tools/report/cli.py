"""The risk report of one setting of the strategy: the live session the player plays,
solved exactly in its mode (Standard or Conservative) and at its table limit; beside it
the simulated session that the host's 10000-session estimate measures; every chip of
the table, with the best base unit by the live session's exact odds beside the one the
search picks; the same goal chased by flat bets and by bold play; sessions back to back;
and pictures.
Run: bash scripts/report.sh [--base-unit 1 --balance 100 --goal 20 --max-loss 50
                             --table-limit 25 --mode Standard --chips 0.1,0.5,1,2,5,25
                             --out out/report]

Writes report.html (self-contained) and the PNG pictures into --out, and prints the
figures. A setting whose exact solve would take longer than allowed is played on the
stand-in table and simulated instead, and the report marks it so. A bad
command line is said in one sentence, with exit status 2, before anything is solved.

The figures are computed into one value (report.compute), then rendered as text
and HTML (report.render) and as pictures (report.pictures).
"""

import argparse
import math
import os
import shutil
import sys
import tempfile
from collections.abc import Callable, Collection
from pathlib import Path
from typing import NoReturn

import tarvolen_odds  # noqa: F401 (the tests watch its solves through this module)

from tarvolen_tools import contract as hc
from tarvolen_tools import pace, session
from tarvolen_tools import strategy as lp
from tarvolen_tools.report import compute as rc
from tarvolen_tools.report import pictures as report_pictures
from tarvolen_tools.report import render as report_render
from tarvolen_tools.report.compute import Progress, Solves, curve_points  # noqa: F401 (the report's parts, by name)
from tarvolen_tools.strategy import random_wheel, seeded_wheel  # noqa: F401

# Every file a report writes into its folder; a run removes those it did not write
# itself, so that no picture of an earlier run stands beside the new report.
REPORT_FILES = ("report.html", *(name for name, _, _ in report_pictures.PICTURES))


def leave_only(out: Path, written: Collection[str]) -> None:
    for name in REPORT_FILES:
        if name not in written:
            (out / name).unlink(missing_ok=True)


class ReportArguments(argparse.ArgumentParser):
    """argparse, with a bad command line said in one sentence (and exit status 2)."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"risk report: {message.rstrip('.')}.\n")


LARGEST_AMOUNT = float(hc.LARGEST_AMOUNT)
REPORT_SECONDS = 300.0
MAX_CHIPS = 100
MAX_TRIALS = 1_000_000


def amount(what: str, low: float, above: bool = False, high: float = LARGEST_AMOUNT) -> Callable[[str], float]:
    """An argparse type: a finite number from `low` (or above it) to `high`."""

    def parse(text: str) -> float:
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


def whole(what: str, low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            n = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be a whole number (not {text!r})") from None
        if not low <= n <= high:
            raise argparse.ArgumentTypeError(f"{what} must be from {low:,} to {high:,} (not {text!r})")
        return n

    return parse


def arguments(argv: list[str] | None) -> argparse.Namespace:
    ap = ReportArguments(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    session.add_arguments(ap, chips=True)
    ap.add_argument(
        "--trials",
        type=whole("the trials", 1, MAX_TRIALS),
        default=20000,
        help="trials of the binomial model of the search",
    )
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument(
        "--spins-per-hour",
        type=amount("the spins per hour", 0, above=True, high=1e6),
        default=3600 / pace.SPIN_SECONDS,
        help=f"the table's pace, for the loss per hour and the time at the table (default "
        f"{3600 / pace.SPIN_SECONDS:g}: "
        f"the stand-in table's {pace.SPIN_SECONDS:g} s a spin)",
    )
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
    ap.add_argument(
        "--max-seconds",
        type=amount("the report's seconds", 1, high=86400),
        default=REPORT_SECONDS,
        help=f"the longest the report may take; past it, it stops and writes nothing (default {REPORT_SECONDS:g})",
    )
    ap.add_argument(
        "--out",
        default=str(hc.out_folder() / "report"),
        help="folder of the page and its pictures (default out/report)",
    )
    args = ap.parse_args(argv)
    try:
        args.session = session.from_command_line(args)
    except session.Refused as e:
        ap.exit(2, f"{e}\n")
    try:
        why = pace.refusal(args.session, "--wait", spin_seconds=3600 / args.spins_per_hour)
    except KeyboardInterrupt:  # the wait's check solves the session
        ap.exit(130, "risk report: stopped (Ctrl-C); nothing was written.\n")
    if why:
        ap.exit(2, f"{why}\n")
    if not args.out.strip():
        ap.error("give the output folder (--out), not an empty name")
    try:
        check_out(Path(args.out))
    except ValueError as e:
        ap.error(str(e))
    return args


def check_out(out: Path) -> None:
    """The output folder must be a folder the report can write into; it is made if
    missing. Checked before anything is solved."""
    try:
        for part in (out, *out.parents):
            if part.exists():
                if not part.is_dir():
                    raise ValueError(
                        f"the output folder {out} cannot be made: {part} is a file"
                        if part != out
                        else f"the output folder {out} is a file"
                    )
                break
    except OSError as e:  # a name too long
        raise ValueError(f"the output folder {out} cannot be made: {e.strerror or e}") from None
    try:
        out.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=out):
            pass
    except OSError as e:
        raise ValueError(f"cannot write into the output folder {out}: {e.strerror or e}") from None


def settings(args: argparse.Namespace) -> rc.Settings:
    """The report's settings: the session of the command line, and the report's own."""
    s: session.Session = args.session
    wallet = args.wallet if args.wallet is not None else 10 * s.amount("loss_limit")
    return rc.Settings(
        session=s,
        wallet=int(wallet) if float(wallet).is_integer() else wallet,
        seed=args.seed,
        trials=args.trials,
        spins_per_hour=args.spins_per_hour,
        curve_seconds=args.curve_seconds,
        max_seconds=args.max_seconds,
    )


def write(report: rc.Report, out: Path) -> list[tuple[str, Path]]:
    """Draws the pictures and writes the page into a folder of their own beside the
    report's, then puts each in place in one step (the page last): an interrupted run
    leaves the earlier report whole, never a page half written. Returns the pictures."""
    work = Path(tempfile.mkdtemp(dir=out, prefix=".report-"))
    try:
        drawn = report_pictures.draw_all(report, work)
        (work / "report.html").write_text(report_render.page(report, drawn), encoding="utf-8")
        for _, path in drawn:
            os.replace(path, out / path.name)
        os.replace(work / "report.html", out / "report.html")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    pictures = [(title, out / path.name) for title, path in drawn]
    leave_only(out, {"report.html", *(path.name for _, path in pictures)})
    return pictures


def main(argv: list[str] | None = None) -> int:
    """Checks the command line, computes the report, draws its pictures, prints its text
    and writes its page. A run that takes longer than --max-seconds, or that Ctrl-C
    stops, ends with one sentence and writes nothing."""
    args = arguments(argv)
    out = Path(args.out)
    try:
        report = rc.compute(settings(args))
        pictures = write(report, out)
    except lp.TooLong:
        print(
            f"\nrisk report: stopped after {args.max_seconds:g} s, its time (--max-seconds), while it played "
            "sessions: these settings take too long; nothing was written.",
            file=sys.stderr,
        )
        return 1
    except KeyboardInterrupt:
        print("\nrisk report: stopped (Ctrl-C); nothing was written.", file=sys.stderr)
        return 130
    except OSError as e:  # a full disk, a folder gone read-only: the pictures and page write whole or not at all
        where = f": {e.filename}" if e.filename else ""
        print(
            f"\nrisk report: the report could not be written into {out} ({e.strerror or e}{where}); nothing of it "
            "was written: free some space, or give another --out.",
            file=sys.stderr,
        )
        return 1
    print(report_render.text(report, pictures))
    print(f"Report: {out / 'report.html'} (pictures beside it)")
    return 0
