"""The table scan on scripted tables."""

import pytest
import Tarvolen

from conftest import Script

TARGETS = list(range(1, 25))  # dozens 1 and 2: 25..36 and 0 miss
CHIP_AND_UNDO = ["get_base_units", "click_at_base_unit", "click_on_black", "sleep", "click_at_undo"]


def scan(host, casino, scan_times, just_start, *, results, difference=True):
    host.answer(result_check=results, is_there_a_difference=difference, get_base_units=[5, 1, 2])
    return Tarvolen.scan_n_numbers(casino, "t", "USD", 90, 100, 7, scan_times, TARGETS, just_start)


def newest(values):
    """A table whose results are read by position: i-th newest is values[i-1]."""
    return lambda casino, table, i: values[i - 1]


def test_opening_streak_complete_returns_in_first_pass(host):
    assert scan(host, "sim", 3, 1, results=newest([30, 0, 31])) is None
    assert host.ops() == [
        "save_last_results",
        "can_I_bet",
        "is_there_a_difference",
        "result_check",
        "result_check",
        "result_check",
    ]


def test_opening_read_stops_at_a_hit_then_follows_the_table(host):
    # Newest results miss, miss, hit: a streak of 2; the next pass adds a miss.
    reads = Script(30, 31, 5, 33)
    scan(host, "sim", 3, True, results=lambda c, t, i: reads.next())
    assert host.ops() == (
        ["save_last_results", "can_I_bet", "is_there_a_difference"]
        + ["result_check"] * 3
        + CHIP_AND_UNDO
        + ["bet_time_closed", "can_I_bet", "is_there_a_difference", "result_check"]
    )
    assert host.calls("click_at_base_unit") == [("click_at_base_unit", ("sim", "t", "USD", 1, 90, 100, 7))]
    assert host.calls("sleep") == [("sleep", (0.1,))]
    assert [c[1][2] for c in host.calls("result_check")] == [1, 2, 3, 1]


def test_a_hit_starts_the_streak_again(host):
    reads = Script(5, 30, 5, 30, 31)
    scan(host, "sim", 2, 1, results=lambda c, t, i: reads.next())
    assert len(host.calls("result_check")) == 5  # opening hit, miss, hit, miss, miss
    assert len(host.calls("bet_time_closed")) == 4


def test_stake_us_reads_only_on_a_difference_and_never_clicks_chips(host):
    host.answer(is_there_a_difference=Script(True, False, True))
    reads = Script(5, 30)
    host.answer(result_check=lambda c, t, i: reads.next(), get_base_units=[1])
    Tarvolen.scan_n_numbers("Stake_us", "t", "USD", 90, 100, 7, 1, TARGETS, 1)
    assert host.ops() == [
        "save_last_results",
        "can_I_bet",
        "is_there_a_difference",
        "save_last_results",
        "result_check",
        "bet_time_closed",
        "can_I_bet",
        "is_there_a_difference",
        "bet_time_closed",
        "can_I_bet",
        "is_there_a_difference",
        "save_last_results",
        "result_check",
    ]


@pytest.mark.parametrize("just_start", [0, False])
def test_without_opening_read_only_the_newest_is_read(host, just_start):
    scan(host, "sim", 1, just_start, results=newest([30, 31]))
    assert host.calls("result_check") == [("result_check", ("sim", "t", 1))]


def test_zero_scan_times_returns_at_once(host):
    scan(host, "sim", 0, 1, results=newest([30]))
    assert not host.calls("result_check")


def test_empty_chip_list_fails_with_min_error(host):
    host.answer(get_base_units=[], result_check=newest([30]), is_there_a_difference=True)
    with pytest.raises(ValueError):
        Tarvolen.scan_n_numbers("sim", "t", "USD", 90, 100, 7, 2, TARGETS, 0)


def test_fractional_scan_times_fails_building_the_range(host):
    with pytest.raises(TypeError):
        scan(host, "sim", 1.5, 1, results=newest([30]))
