"""The stand-in host's balance chart: what a player reads off it (the spins that lost,
the starting balance, the goal and the loss limit, the outcome and the table time)."""

from decimal import Decimal

import pytest

from tarvolen_tools.standin import Live_Graph


def drawn(fig):
    """What the chart shows: the levels of its horizontal lines with their names on the
    right-hand axis, the spins marked as lost, and the two title lines."""
    ax, names = fig.axes
    levels = [line.get_ydata()[0] for line in ax.lines if line.get_transform() is not ax.transData]
    lost = next(line for line in ax.lines if line.get_label().startswith("spin lost"))
    return {
        "levels": levels,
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
    assert shown["detail"] == "balance 100 \u2192 130 after 7 spins played, 0:12:05 at the table"
    assert (fig.get_figwidth(), fig.get_figheight(), fig.dpi) == (8, 4.5, 100)


def test_chart_leaves_off_what_the_host_did_not_tell():
    shown = drawn(Live_Graph.chart_figure([0, 1, 2], [50.5, 49.25, 51.75], 50.5))
    assert shown["levels"] == [50.5] and shown["names"] == ["starting balance 50.5"]
    assert shown["lost"] == [1]
    assert shown["headline"] == "Tarvolen" and shown["detail"] == "balance 50.5 \u2192 51.75 after 2 spins played"
