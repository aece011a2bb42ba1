"""The risk report's pictures, one function each, drawn from the computed `Report`;
each writes one PNG into the report's folder and returns its path, or None where the
report has nothing to draw."""

from pathlib import Path

import matplotlib
import matplotlib.patches
import matplotlib.pyplot as plt
import matplotlib.ticker
import numpy as np

from tarvolen_tools.report import compute as rc

matplotlib.use("Agg")

# "Tied" has a colour of its own: a table-limit stop closes "Tied" at whatever balance, so it is
# not the grey of the sessions that end at the starting balance in the balance charts.
WORD_COLOURS = {"Won": "C2", "Lost": "C3", "Table Limit": "C1", "Tied": "C4"}


def png(fig: plt.Figure, path: Path) -> Path:
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def _estimates(ax: plt.Axes, estimates: dict, intervals: dict) -> None:
    for c, e in estimates.items():
        lo, hi = intervals[c]
        ax.errorbar([c], [e], yerr=[[e - 100 * lo], [100 * hi - e]], fmt="o", color="C1", capsize=3, ms=4, alpha=0.7)
    if estimates:
        ax.errorbar(
            [], [], yerr=[], fmt="o", color="C1", label="the search's 10000-session estimates (simulated session), 95 %"
        )


def _chance_lines(ax: plt.Axes, curve: rc.Curve) -> None:
    exact = [(b, p) for b, (p, is_exact) in zip(curve.points, curve.chances) if is_exact]
    dense = [(b, 100 * p) for b, p in exact if curve.dense_from is not None and b >= curve.dense_from]
    sparse = [(b, 100 * p) for b, p in exact if curve.dense_from is None or b < curve.dense_from]
    if dense:
        label = f"live session, exact, every cent from {curve.dense_from:g}"
        ax.step(*zip(*dense), where="mid", lw=1, color="C0", label=label)
    if sparse:
        ax.plot(*zip(*sparse), ".", color="C0", ms=4, label="live session, exact, sampled cents")
    simulated = [(b, 100 * p) for b, (p, is_exact) in zip(curve.points, curve.chances) if not is_exact]
    if simulated:
        label = "not solved exactly: the simulated session's estimate stands in"
        ax.plot(*zip(*simulated), "x", color="C3", ms=8, mew=2, label=label)


def _peak_note(ax: plt.Axes, report: rc.Report) -> None:
    """Where the curve peaks between the chips above the best chip, say that only the
    table's chips can be chosen."""
    exact = [(b, p) for b, (p, is_exact) in zip(report.curve.points, report.curve.chances) if is_exact]
    best = report.search.best
    if not exact or best is None:
        return
    peak, top = max(exact, key=lambda bp: bp[1])
    at_best = next(r.chance for r in report.search.chips if r.chip == best)
    if top > at_best + 1e-9 and peak not in report.settings.chips:
        ax.annotate(
            f"the curve peaks at {peak:g} ({100 * top:.2f} %),\nbut only the table's chips can be chosen",
            (peak, 100 * top),
            xytext=(0.02, 0.97),
            textcoords="axes fraction",
            va="top",
            fontsize=8,
            arrowprops={"arrowstyle": "->", "color": "0.4"},
        )


def chance_by_base_unit(report: rc.Report, out: Path) -> Path | None:
    """The live session's chance by base unit: steps over the cents solved one after
    another, dots where only some are solved, the chips a live session plays marked,
    the ones it does not play drawn as grey lines with no chance, and the search's
    estimates of the simulated session with their intervals."""
    curve, chips = report.curve, report.search.chips
    if not curve.points and all(r.not_played for r in chips):
        return None
    fig, ax = plt.subplots(figsize=(8, 5.2))
    _chance_lines(ax, curve)
    shown = [(r.chip, 100 * r.chance) for r in chips if not r.not_played and r.exact]
    if shown:
        ax.plot(*zip(*shown), "D", color="C2", ms=6, label="chips a live session plays (exact)")
    for i, r in enumerate(r for r in chips if r.not_played):
        label = "chips a live session does not play (no chance drawn)" if i == 0 else None
        ax.axvline(r.chip, color="0.5", ls=":", lw=1.5, label=label)
        ax.annotate(
            "not played",
            (r.chip, 0.98),
            xycoords=("data", "axes fraction"),
            rotation=90,
            va="top",
            ha="right",
            fontsize=7,
            color="0.4",
        )
    if curve.not_played_from is not None and curve.points:
        ax.axvspan(
            curve.not_played_from,
            max(r.chip for r in chips),
            color="0.92",
            zorder=0,
            label="base units a live session does not play here",
        )
    _estimates(ax, report.search.estimates, report.search.estimate_intervals)
    _peak_note(ax, report)
    ticks = sorted({r.chip for r in chips} | set(curve.points[:1]))
    if max(ticks) / min(ticks) > 20:
        ax.set_xscale("log")
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_xlabel("base unit (logarithmic scale)")
    else:
        ax.set_xlabel("base unit")
    ax.set_xticks([r.chip for r in chips], [f"{r.chip:g}" for r in chips])
    top = max([100 * p for p, _ in curve.chances] + list(report.search.estimates.values()) + [5.0])
    ax.set_ylim(bottom=0, top=min(100.0, top * 1.15) if top < 100 else 101)
    ax.set_ylabel("chance of reaching the goal (%)")
    ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=2, frameon=False)
    ax.grid(alpha=0.3)
    return png(fig, out / "probability_by_base_unit.png")


def balance_paths(report: rc.Report, out: Path) -> Path | None:
    """A few live sessions on the stand-in table, balance spin by spin, each named by
    its outcome word and the money it made."""
    if isinstance(report.paths, str) or not report.paths:
        return None
    s = report.settings
    fig, ax = plt.subplots(figsize=(8, 4.2))
    for k, session in enumerate(report.paths):
        label = f"session {k + 1}: {session.close_words(s.balance)}"
        ax.plot(range(len(session.balances)), session.balances, lw=1.2, label=label)
    ax.axhline(s.balance + s.goal, color="green", ls="--", lw=1, label=f"goal ({s.balance + s.goal:g})")
    ax.axhline(s.balance, color="black", lw=0.8, label=f"start ({s.balance:g})")
    ax.axhline(s.balance - s.max_loss, color="red", ls="--", lw=1, label=f"loss limit ({s.balance - s.max_loss:g})")
    ax.set_xlabel("spin")
    ax.set_ylabel("balance")
    ax.legend(fontsize=7, loc="center left", bbox_to_anchor=(1.0, 0.5))
    ax.grid(alpha=0.3)
    return png(fig, out / "balance_paths.png")


def short_name(final: rc.FinalBalances) -> str:
    """What the sessions short of the goal (and away from the start) are called: without
    table-limit stops they are the loss limit's ("Lost")."""
    return "short of the goal (loss limit or table limit)" if final.limit_ends else "Lost: stopped at the loss limit"


def range_words(g: rc.Group) -> str:
    if g.low is None or g.high is None or g.mean is None:
        return "none"
    return f"final balance {g.low:g} to {g.high:g}, mean {g.mean:.2f}"


def _split(ax: plt.Axes, report: rc.Report, short_words: str) -> None:
    outcomes = report.headline.odds["outcomes"]  # type: ignore[index]
    left = 0.0
    for word, share in outcomes.items():
        label = f"{word}: {100 * share:.2f} %"
        limit_ends = report.headline.odds["limit_probability"] > 0  # type: ignore[index]
        if word == "Lost" and not limit_ends:
            label += f" ({short_words})"
        if word == "Tied" and limit_ends and share > 0:
            label += " (also the table-limit stops with half the stake within the limit, at any balance)"
        ax.barh([0], [100 * share], left=[left], color=WORD_COLOURS[word], label=label)
        left += 100 * share
    ax.set_xlim(0, 100)
    ax.set_yticks([])
    ax.set_xlabel("share of live sessions (%)")
    ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.9), ncol=2, frameon=False)
    ax.set_title("How live sessions close (the close's words)", fontsize=10)


def _balances(ax: plt.Axes, report: rc.Report, log: bool) -> None:
    s, final = report.settings, report.headline.final
    assert final is not None
    balances, chances = final.balances, final.chances
    keep = chances * 100 >= (1e-6 if log else 0) + 1e-300
    colours = np.where(final.reached, "C2", np.where(final.short, "C3", "C7"))
    width = max(s.base_unit, (balances.max() - balances.min()) / 400) * 0.9
    # The lines go behind the bars, so that the bar at the goal shows in full.
    ax.axvline(s.balance, color="black", lw=0.8, zorder=1, label=f"starting balance {s.balance:g}")
    ax.axvline(s.balance + s.goal, color="green", lw=0.8, ls="--", zorder=1, alpha=0.6, label="goal")
    ax.axvline(s.balance - s.max_loss, color="red", lw=0.8, ls="--", zorder=1, alpha=0.6, label="loss limit")
    ax.bar(balances[keep], 100 * chances[keep], width=width, color=colours[keep], zorder=3)
    if log:
        ax.set_yscale("log")
        ax.set_ylabel("chance (%, log scale)")
        ax.set_title("Detail: small chances, down to 1e-6 % (logarithmic scale)", fontsize=10)
    else:
        ax.set_ylabel("chance (%)")
        ax.set_title("The chance of each final balance", fontsize=10)
        ax.legend(fontsize=7)
    ax.set_xlabel("final balance (exact)")


def final_balance(report: rc.Report, out: Path) -> Path | None:
    """How live sessions close, then the chance of each final balance on a linear scale,
    then the same on a logarithmic scale for the small chances."""
    final = report.headline.final
    if final is None:
        return None
    fig, (split, main, detail) = plt.subplots(3, 1, figsize=(8, 8.5), gridspec_kw={"height_ratios": [0.6, 3, 2]})
    _split(split, report, range_words(final.short_group))
    _balances(main, report, log=False)
    _balances(detail, report, log=True)
    handles = [
        matplotlib.patches.Patch(color="C2", label="reached the goal"),
        matplotlib.patches.Patch(color="C3", label=f"{short_name(final)}: {range_words(final.short_group)}"),
        matplotlib.patches.Patch(color="C7", label="ended at the starting balance"),
    ]
    detail.legend(handles=handles, fontsize=7, loc="upper left")
    return png(fig, out / "final_balance_histogram.png")


def _totals(ax: plt.Axes, n: int, bins: rc.TotalBins, ahead: float | None) -> None:
    """The total after n sessions as bars of one width: green where the total is ahead,
    red where it is behind or even."""
    colours = np.where(bins.ahead, "C2", "C3")
    ax.bar(bins.edges[:-1], 100 * bins.chances, width=bins.width, align="edge", color=colours, ec="white", lw=0.3)
    ax.axvline(0, color="black", lw=1)
    if ahead is not None:
        handles = [
            matplotlib.patches.Patch(color="C2", label=f"ahead: {100 * ahead:.2f} %"),
            matplotlib.patches.Patch(color="C3", label=f"behind or even: {100 * (1 - ahead):.2f} %"),
        ]
        ax.legend(handles=handles, fontsize=8, loc="upper left")
    ax.set_xlim(*bins.view)
    ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(7))
    ax.set_ylim(bottom=0)
    ax.set_title(f"Total profit after {n} live sessions", fontsize=10)
    ax.set_xlabel(f"total profit (exact, in bins of {bins.width:g})")
    ax.set_ylabel(f"chance per bin of {bins.width:g} (%)")
    ax.grid(axis="y", alpha=0.3)


def back_to_back(report: rc.Report, out: Path) -> Path | None:
    """The chance of being ahead after n sessions, and the total after 10 and 100."""
    plain = report.plain
    if not plain.outcomes or plain.back_to_back_why:
        return None
    fig = plt.figure(figsize=(10, 7.5))
    grid = fig.add_gridspec(2, len(plain.total_bins) or 1, height_ratios=[1, 1.1])
    left = fig.add_subplot(grid[0, :])
    for name, curve in plain.ahead.items():
        left.plot(list(curve), [100 * p for p in curve.values()], ".-", ms=3, label=name)
    left.set_xlabel("sessions back to back (one after another)")
    left.set_ylabel("chance of being ahead (%)")
    left.set_ylim(bottom=0)
    left.grid(alpha=0.3)
    left.legend(fontsize=8)
    for i, (n, bins) in enumerate(plain.total_bins.items()):
        _totals(fig.add_subplot(grid[1, i]), n, bins, plain.ahead.get("Tarvolen", {}).get(n))
    return png(fig, out / "sessions_back_to_back.png")


# Every picture of the report: (file name, title, function).
PICTURES = (
    ("probability_by_base_unit.png", "Chance of reaching the goal by base unit", chance_by_base_unit),
    ("final_balance_histogram.png", "Final balance", final_balance),
    ("balance_paths.png", "Example live sessions", balance_paths),
    ("sessions_back_to_back.png", "Sessions back to back", back_to_back),
)


def draw_all(report: rc.Report, out: Path) -> list[tuple[str, Path]]:
    """Every picture there is something to draw for: (title, path)."""
    drawn = [(title, draw(report, out)) for _, title, draw in PICTURES]
    return [(title, path) for title, path in drawn if path is not None]
