"""Stand-in for the host's live statistics window: a one-line live status in the
terminal while the session plays, and the balance chart drawn to a PNG at the end.

The chart shows what a player asks of a session at a glance: the balance spin by
spin with the spins that lost marked, the starting balance, the goal and the loss
limit, and in the title the outcome and the time at the table. The strategy tells
the window only the graph lists; the rest comes from the host: the limits from the
host's settings (`session_limits`, called by the host before the session) and the
outcome and table time from the record the host saved at the close
(`Brisko.last_record`). What is not known is left off the chart.
"""

import io
import os
import sys
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from tarvolen_tools import contract
from tarvolen_tools.standin.files import write_whole

if TYPE_CHECKING:  # matplotlib is imported only when a chart is drawn
    from matplotlib.figure import Figure

_limits: dict[str, Any] = {}


def session_limits(goal: float | None = None, max_loss: float | None = None) -> None:
    """The host's settings for the next session's chart: the goal (profit) and the
    loss limit, both amounts relative to the starting balance."""
    _limits.clear()
    _limits.update(goal=goal, max_loss=max_loss)


class LiveGraph:
    last: "LiveGraph | None" = None  # the window the last session opened: the host reads its last stake
    counts: list[int]
    balances: list[float]
    stake: float

    def __init__(self, title: str, strategy: str, icon_path: object, initial_balance: float) -> None:
        LiveGraph.last = self
        self.title = title
        self.strategy = strategy
        self.initial_balance = initial_balance
        self.counts, self.balances, self.stake = [0], [initial_balance], 0
        self.out = Path(os.environ.get("TARVOLEN_OUT", "out"))

    def update_graph(self, strategy: str, counts: Iterable[int], balances: Iterable[float], stake: float) -> None:
        self.counts, self.balances, self.stake = list(counts), list(balances), stake
        if sys.stdout.isatty():
            sys.stdout.write(
                f"\r[{self.title}] results {self.counts[-1]:4d}  balance {self.balances[-1]:>10}  " f"stake {stake:>8}"
            )
            sys.stdout.flush()

    def keep_alive(self) -> None:
        pass

    def run(self) -> None:
        if sys.stdout.isatty():
            sys.stdout.write("\n")
        self.out.mkdir(parents=True, exist_ok=True)
        import Brisko  # the host's records: the session's close has just saved its own

        record = Brisko.last_record() or {}
        goal = _limits.get("goal")
        write_chart(
            self.out / "balance_chart.png",
            self.counts,
            self.balances,
            self.initial_balance,
            goal=record.get("goal") if goal is None else goal,
            max_loss=_limits.get("max_loss"),
            result=record.get("result"),
            duration=record.get("duration"),
            strategy=self.strategy,
            casino=record.get("casino"),
        )


def chart_title(
    strategy: str,
    casino: str | None,
    result: str | None,
    duration: str | None,
    initial_balance: float,
    final_balance: float,
    spins: int,
) -> tuple[str, str]:
    """The headline (who played where, and how it ended) and the line below it (the
    balance and the time at the table)."""
    headline = f"{strategy} at {casino}" if casino else f"{strategy}"
    if result:
        headline += f": {contract.with_money(result, float(final_balance) - float(initial_balance))}"
    detail = f"balance {amount(initial_balance)} \u2192 {amount(final_balance)} after {spins} spins played"
    if duration:
        detail += f", {duration} at the table"
    return headline, detail


OUTCOME_COLOURS: dict[str | None, str] = {"Won": "#1a8a3a", "Lost": "#c0392b"}


def lost_spins(balances: Sequence[float]) -> list[int]:
    """The indexes of the points where the balance fell from the point before."""
    return [i for i in range(1, len(balances)) if balances[i] < balances[i - 1]]


def amount(x: float) -> str:
    return f"{float(x):,.2f}".rstrip("0").rstrip(".")


def chart_figure(
    counts: Sequence[int],
    balances: Sequence[float],
    initial_balance: float,
    *,
    goal: float | None = None,
    max_loss: float | None = None,
    result: str | None = None,
    duration: str | None = None,
    strategy: str = "Tarvolen",
    casino: str | None = None,
) -> "Figure":
    """The balance chart as a matplotlib figure of 8 x 4.5 inches (800 x 450 pixels
    as written)."""
    # Drawn on an Agg canvas of its own: no window, and no change to the backend of
    # a host that plots for itself.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    n = min(len(counts), len(balances))
    xs, values = list(counts)[:n], [float(b) for b in balances[:n]]
    start = float(initial_balance)
    fig = Figure(figsize=(8, 4.5), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()

    levels = [("starting balance", start, "#707070", ":")]
    if goal is not None:
        levels.append(("goal at", start + float(goal), "#1a8a3a", "--"))
    if max_loss is not None:
        levels.append(("loss floor", start - float(max_loss), "#c0392b", "--"))
    for _name, level, colour, style in levels:
        ax.axhline(level, color=colour, ls=style, lw=1.3, zorder=1)

    ax.plot(xs, values, color="#1f5fbf", lw=1.8, marker="o", ms=2.5, label="balance", zorder=3)
    lost = lost_spins(values)
    ax.plot(
        [xs[i] for i in lost],
        [values[i] for i in lost],
        ls="none",
        marker="v",
        ms=6,
        color="#d62728",
        label=f"spin lost ({len(lost)})",
        zorder=4,
    )
    headline, detail = chart_title(strategy, casino, result, duration, initial_balance, values[-1], len(values) - 1)
    fig.suptitle(headline, fontsize=13, fontweight="bold", color=OUTCOME_COLOURS.get(result, "#222222"))
    ax.set_title(detail, fontsize=10)
    ax.set_xlabel("spins played")
    ax.set_ylabel("balance")
    ax.grid(alpha=0.25)
    # The goal and the loss limit always in view, with a little room around them.
    lo = min(values + [lvl for _, lvl, _, _ in levels])
    hi = max(values + [lvl for _, lvl, _, _ in levels])
    pad = (hi - lo or 1.0) * 0.08
    ax.set_ylim(lo - pad, hi + pad)
    ax.set_xlim(xs[0], xs[-1] + max((xs[-1] - xs[0]) * 0.02, 0.5))
    ax.legend(loc="best", fontsize=9, framealpha=0.9)
    # Each line is named on the right-hand axis, beside where the curve ends, so no
    # label ever lies on the curve.
    names = ax.twinx()
    names.set_ylim(ax.get_ylim())
    names.set_yticks(
        [level for _, level, _, _ in levels], [f"{name} {amount(level)}" for name, level, _, _ in levels], fontsize=9
    )
    for tick, (_, _, colour, _) in zip(names.get_yticklabels(), levels):
        tick.set_color(colour)
    names.tick_params(axis="y", length=0)
    fig.tight_layout()
    return fig


def write_chart(
    path: str | os.PathLike[str], counts: Sequence[int], balances: Sequence[float], initial_balance: float, **facts: Any
) -> None:
    """Writes the chart as a PNG; its title and the names of its lines are kept in the
    file's text too (Title, Description)."""
    fig = chart_figure(counts, balances, initial_balance, **facts)
    title = f"{fig.get_suptitle()}; {fig.axes[0].get_title()}"
    lines = ", ".join(t.get_text() for t in fig.axes[1].get_yticklabels())
    png = io.BytesIO()
    fig.savefig(png, format="png", dpi=100, metadata={"Title": title, "Description": lines})
    write_whole(Path(path), png.getvalue())
