"""Stand-in for the host's live statistics window: a one-line live status in the
terminal while the session plays, and the balance chart drawn to a PNG at the end.

The chart shows what a player asks of a session at a glance: the balance after each
spin staked with the spins that lost marked, the starting balance, the goal and the
loss limit, a stop at the table limit marked where play ended; in the title the
outcome, the time at the table and the session's settings (option, wait, mode, table
limit). The strategy tells the window only the graph lists and the stake; the rest
comes from the host: the limits from the host's settings (`session_limits`, called by
the host before the session), the option, wait and mode as the session took them
(`session_settings`), the outcome and table time from the record the host saved at
the close (`Brisko.last_record`). What is not known is left off the chart. A session
that staked no spin has no balance to draw: it gets no chart.
"""

import io
import math
import os
import sys
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from tarvolen_tools import contract
from tarvolen_tools.standin.files import write_whole

if TYPE_CHECKING:  # matplotlib is imported only when a chart is drawn
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

# What the host tells the window about the next session; taken (and forgotten) by the
# chart at its close, so that no session's chart names another's.
_limits: dict[str, Any] = {}
_settings: dict[str, Any] = {}

CHART_FILE = "balance_chart.png"


def session_limits(goal: float | None = None, max_loss: float | None = None, table_limit: float | None = None) -> None:
    """The host's settings for the next session's chart: the goal (profit) and the
    loss limit, both amounts relative to the starting balance, and the table's limit on
    a stake (infinity where the table has none)."""
    _limits.clear()
    _limits.update(goal=goal, max_loss=max_loss, table_limit=table_limit)


def session_settings(option: str | None = None, wait: int | None = None, mode: str | None = None) -> None:
    """The settings the next session plays, as it took them from the settings file: the
    option (Dozens or Columns), the wait (results in a row; 0: none) and the mode."""
    _settings.clear()
    _settings.update(option=option, wait=wait, mode=mode)


class LiveGraph:
    last: "LiveGraph | None" = None  # the window the last session opened: the host reads its last stake
    counts: list[int]
    balances: list[float]
    stake: float
    chart: Path | None  # the chart the close wrote; None before the close and for a session of no spin

    def __init__(self, title: str, strategy: str, icon_path: object, initial_balance: float) -> None:
        LiveGraph.last = self
        self.title = title
        self.strategy = strategy
        self.initial_balance = initial_balance
        self.counts, self.balances, self.stake = [0], [initial_balance], 0
        self.chart = None
        self.out = Path(os.environ.get("TARVOLEN_OUT", "out"))

    @property
    def spins_staked(self) -> int:
        """The spins the session staked on (the strategy counts no spin the wait held it through)."""
        return self.counts[-1] if self.counts else 0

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
        """The session's close: its chart, unless it staked no spin."""
        if sys.stdout.isatty():
            sys.stdout.write("\n")
        facts = {**_limits, **_settings}
        _limits.clear()
        _settings.clear()
        if self.spins_staked == 0:
            return
        self.out.mkdir(parents=True, exist_ok=True)
        import Brisko  # the host's records: the session's close has just saved its own

        record = Brisko.last_record() or {}
        if facts.get("goal") is None:
            facts["goal"] = record.get("goal")
        write_chart(
            self.out / CHART_FILE,
            self.counts,
            self.balances,
            self.initial_balance,
            **facts,
            stake=self.stake,
            result=record.get("result"),
            duration=record.get("duration"),
            strategy=self.strategy,
            casino=record.get("casino"),
        )
        self.chart = self.out / CHART_FILE


def settings_words(option: str | None, wait: int | None, mode: str | None, table_limit: float | None) -> str:
    """The session's settings as the main job's first line names them: "Dozens, wait 2,
    mode Conservative, table limit 10"."""
    words = [option] if option else []
    if wait is not None:
        words.append(f"wait {wait or 'none'}")
    if mode:
        words.append(f"mode {mode}")
    if table_limit is not None:
        words.append("no table limit" if math.isinf(table_limit) else f"table limit {amount(table_limit)}")
    return ", ".join(words)


def chart_title(
    strategy: str,
    casino: str | None,
    result: str | None,
    duration: str | None,
    initial_balance: float,
    final_balance: float,
    spins: int,
    settings: str = "",
) -> tuple[str, str]:
    """The headline (who played where, and how it ended) and the lines below it (the
    session's settings; the balance and the time at the table)."""
    headline = f"{strategy} at {casino}" if casino else f"{strategy}"
    if result:
        headline += f": {contract.with_money(result, float(final_balance) - float(initial_balance))}"
    detail = f"balance {amount(initial_balance)} \u2192 {amount(final_balance)} after {spins} spins staked"
    if duration:
        detail += f", {duration} at the table"
    return headline, f"{settings}\n{detail}" if settings else detail


OUTCOME_COLOURS: dict[str | None, str] = {"Won": "#1a8a3a", "Lost": "#c0392b"}


def lost_spins(balances: Sequence[float]) -> list[int]:
    """The indexes of the points where the balance fell from the point before."""
    return [i for i in range(1, len(balances)) if balances[i] < balances[i - 1]]


def amount(x: float) -> str:
    return f"{float(x):,.2f}".rstrip("0").rstrip(".")


def table_limit_stop(
    initial_balance: float,
    balances: Sequence[float],
    goal: float | None,
    max_loss: float | None,
    table_limit: float | None,
    stake: float | None,
) -> bool:
    """Whether play ended because the next stake was above the table limit (known only
    where the host told all three limits and the strategy the next stake)."""
    if goal is None or max_loss is None or table_limit is None or stake is None or len(balances) < 2:
        return False
    stop = contract.play_stopped_by(initial_balance, goal, max_loss, table_limit, balances[-1], stake)
    return stop == "table limit"


def _draw_levels(ax: "Axes", levels: list[tuple[str, float, str, str]]) -> None:
    """The horizontal lines, each named on the right-hand axis beside where the curve
    ends, so that no label ever lies on the curve."""
    for _name, level, colour, style in levels:
        ax.axhline(level, color=colour, ls=style, lw=1.3, zorder=1)
    names = ax.twinx()
    names.set_ylim(ax.get_ylim())
    names.set_yticks(
        [level for _, level, _, _ in levels], [f"{name} {amount(level)}" for name, level, _, _ in levels], fontsize=9
    )
    for tick, (_, _, colour, _) in zip(names.get_yticklabels(), levels):
        tick.set_color(colour)
    names.tick_params(axis="y", length=0)


def chart_figure(
    counts: Sequence[int],
    balances: Sequence[float],
    initial_balance: float,
    *,
    goal: float | None = None,
    max_loss: float | None = None,
    table_limit: float | None = None,
    option: str | None = None,
    wait: int | None = None,
    mode: str | None = None,
    stake: float | None = None,
    result: str | None = None,
    duration: str | None = None,
    strategy: str = "Tarvolen",
    casino: str | None = None,
) -> "Figure":
    """The balance chart as a matplotlib figure of 8 x 4.5 inches (800 x 450 pixels
    as written). `stake` is the next stake the strategy had at the close."""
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
    # The stop is judged on the amounts as the host passed them, as the session judged it.
    if table_limit_stop(initial_balance, balances[:n], goal, max_loss, table_limit, stake):
        ax.plot(
            [xs[-1]],
            [values[-1]],
            ls="none",
            marker="X",
            ms=11,
            color="#e67e22",
            mec="#222222",
            label=f"stopped: the next stake {amount(stake or 0)} is above the table limit {amount(table_limit or 0)}",
            zorder=5,
        )
    words = settings_words(option, wait, mode, table_limit)
    headline, detail = chart_title(strategy, casino, result, duration, initial_balance, values[-1], xs[-1], words)
    fig.suptitle(headline, fontsize=13, fontweight="bold", color=OUTCOME_COLOURS.get(result, "#222222"))
    ax.set_title(detail, fontsize=10)
    # The strategy counts the spins it staked; a log of the table numbers every spin drawn.
    ax.set_xlabel("spins staked (the log numbers every spin drawn)")
    ax.set_ylabel("balance")
    ax.grid(alpha=0.25)
    # The goal and the loss limit always in view, with a little room around them.
    lo = min(values + [lvl for _, lvl, _, _ in levels])
    hi = max(values + [lvl for _, lvl, _, _ in levels])
    pad = (hi - lo or 1.0) * 0.08
    ax.set_ylim(lo - pad, hi + pad)
    ax.set_xlim(xs[0], xs[-1] + max((xs[-1] - xs[0]) * 0.02, 0.5))
    ax.legend(loc="best", fontsize=9, framealpha=0.9)
    _draw_levels(ax, levels)
    fig.tight_layout()
    return fig


def write_chart(
    path: str | os.PathLike[str], counts: Sequence[int], balances: Sequence[float], initial_balance: float, **facts: Any
) -> None:
    """Writes the chart as a PNG; its title, the names of its lines and a stop it marks
    are kept in the file's text too (Title, Description)."""
    fig = chart_figure(counts, balances, initial_balance, **facts)
    title = "; ".join([fig.get_suptitle(), *fig.axes[0].get_title().splitlines()])
    stops = [str(line.get_label()) for line in fig.axes[0].lines if str(line.get_label()).startswith("stopped")]
    lines = ", ".join([t.get_text() for t in fig.axes[1].get_yticklabels()] + stops)
    png = io.BytesIO()
    fig.savefig(png, format="png", dpi=100, metadata={"Title": title, "Description": lines})
    write_whole(Path(path), png.getvalue())
