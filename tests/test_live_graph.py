"""The stand-in host's balance chart: what a player reads off it (the spins that lost,
the starting balance, the goal and the loss limit, a stop at the table limit, the
outcome, the table time and the session's settings); and no chart for a session that
staked no spin."""

import math
from decimal import Decimal

import pytest

from tarvolen_tools.standin import Brisko, Live_Graph


def drawn(fig):
    """What the chart shows: the levels of its horizontal lines with their names on the
    right-hand axis, the spins marked as lost, and the two title lines."""
    ax, names = fig.axes
    levels = [line.get_ydata()[0] for line in ax.lines if line.get_transform() is not ax.transData]
    lost = next(line for line in ax.lines if line.get_label().startswith("spin lost"))
    stops = [line for line in ax.lines if line.get_label().startswith("stopped")]
    return {
        "levels": levels,
        "stops": [(line.get_label(), list(line.get_xdata()), list(line.get_ydata())) for line in stops],
        "legend": [t.get_text() for t in ax.get_legend().get_texts()],
        "names": [t.get_text() for t in names.get_yticklabels()],
        "lost": list(lost.get_xdata()),
        "headline": fig.get_suptitle(),
        "detail": ax.get_title(),
    }


@pytest.mark.parametrize(
    "balances",
    [
        [100, 98, 101.0, 101.0, 95.0, 89.0, 96.0, 130.0],
        [
            Decimal("100"),
            Decimal("98"),
            Decimal("101.00"),
            Decimal("101.00"),
            Decimal("95.00"),
            Decimal("89.00"),
            Decimal("96.00"),
            Decimal("130.00"),
        ],
    ],
    ids=["int and float", "decimal"],
)
def test_chart_marks_lost_spins_and_draws_the_limits(balances):
    fig = Live_Graph.chart_figure(
        list(range(len(balances))),
        balances,
        balances[0],
        goal=30,
        max_loss=60,
        result="Won",
        duration="0:12:05",
        casino="SimCasino",
    )
    shown = drawn(fig)
    # Only a fall from the point before is a lost spin; a level point is not.
    assert shown["lost"] == [1, 4, 5]
    assert shown["levels"] == [100, 130, 40]
    assert shown["names"] == ["starting balance 100", "goal at 130", "loss floor 40"]
    assert shown["headline"] == "Tarvolen at SimCasino: Won, +30.00"
    assert shown["detail"] == "balance 100 \u2192 130 after 7 spins staked, 0:12:05 at the table"
    assert shown["stops"] == []
    assert (fig.get_figwidth(), fig.get_figheight(), fig.dpi) == (8, 4.5, 100)


def test_chart_leaves_off_what_the_host_did_not_tell():
    shown = drawn(Live_Graph.chart_figure([0, 1, 2], [50.5, 49.25, 51.75], 50.5))
    assert shown["levels"] == [50.5] and shown["names"] == ["starting balance 50.5"]
    assert shown["lost"] == [1]
    assert shown["headline"] == "Tarvolen" and shown["detail"] == "balance 50.5 \u2192 51.75 after 2 spins staked"
    assert shown["stops"] == []


# A session of 100 (goal 20, loss limit 50) whose last point and next stake end play: at
# the table limit only where the stake fits above the loss floor and the goal is not
# reached, as the session's loop judges it.
@pytest.mark.parametrize(
    "last, stake, limit, stopped",
    [
        (86, 14, 10, "stopped: the next stake 14 is above the table limit 10"),
        (86.5, 12.5, 12, "stopped: the next stake 12.5 is above the table limit 12"),
        (60, 14, 10, None),  # 60 < 50 + 14: the loss floor stops it first
        (120, 14, 10, None),  # the goal is reached
        (86, 14, 14, None),  # a stake at the limit is played
        (86, 14, math.inf, None),  # no table limit
    ],
)
def test_a_stop_at_the_table_limit_is_marked_and_said(last, stake, limit, stopped):
    balances = [100, 102, 98, last]
    shown = drawn(
        Live_Graph.chart_figure(
            [0, 1, 2, 3], balances, 100, goal=20, max_loss=50, table_limit=limit, stake=stake, result="Tied"
        )
    )
    if stopped:
        assert shown["stops"] == [(stopped, [3], [last])] and stopped in shown["legend"]
    else:
        assert shown["stops"] == [] and not any(word.startswith("stopped") for word in shown["legend"])


@pytest.mark.parametrize(
    "settings, words",
    [
        (
            dict(option="Dozens", wait=0, mode="Standard", table_limit=10),
            "Dozens, wait none, mode Standard, table limit 10",
        ),
        (
            dict(option="Columns", wait=3, mode="Conservative", table_limit=math.inf),
            "Columns, wait 3, mode Conservative, no table limit",
        ),
        (dict(option="Columns"), "Columns"),
    ],
)
def test_the_title_names_the_sessions_settings(settings, words):
    fig = Live_Graph.chart_figure([0, 1, 2], [100, 98, 86], 100, result="Tied", duration="0:04:10", **settings)
    shown = drawn(fig)
    # The close's word with its money stays the headline.
    assert shown["headline"] == "Tarvolen: Tied, -14.00"
    assert shown["detail"].splitlines() == [words, "balance 100 \u2192 86 after 2 spins staked, 0:04:10 at the table"]
    assert fig.axes[0].get_xlabel() == "spins staked (the log numbers every spin drawn)"


def test_the_close_draws_no_chart_for_no_spin_and_names_no_earlier_sessions_settings(tmp_path, monkeypatch):
    monkeypatch.setenv("TARVOLEN_OUT", str(tmp_path))
    monkeypatch.setitem(Brisko._state, "record", {"result": "Tied", "duration": "0:00:00"})
    Live_Graph.session_limits(goal=20, max_loss=50, table_limit=10)
    Live_Graph.session_settings(option="Columns", wait=2, mode="Conservative")
    window = Live_Graph.LiveGraph("Live Stats", "Tarvolen", "icon", 100)
    window.update_graph("Tarvolen", [0], [100], 120)
    window.run()
    assert window.chart is None and list(tmp_path.iterdir()) == []
    # The next session's window was told nothing: its chart names no setting of the last.
    window = Live_Graph.LiveGraph("Live Stats", "Tarvolen", "icon", 100)
    window.update_graph("Tarvolen", [0, 1, 2], [100, 98, 86], 14)
    window.run()
    assert window.chart == tmp_path / "balance_chart.png" and window.chart.is_file()
    from PIL import Image

    with Image.open(window.chart) as chart:
        assert (
            chart.text["Title"]
            == "Tarvolen: Tied, -14.00; balance 100 \u2192 86 after 2 spins staked, 0:00:00 at the table"
        )
        assert chart.text["Description"] == "starting balance 100"
