"""Success probability and optimal base unit."""

import itertools
import types

import pytest
import Tarvolen

PROBABILITY_LINE = "Please wait while calculating the probability ...\n"
SEARCH_LINE = "Please wait while calculating the optimal base unit ...\n"


def counting(answer):
    calls = []

    def simulator(*args):
        calls.append(args)
        return answer(len(calls))

    simulator.calls = calls
    return simulator


@pytest.mark.parametrize(
    "answer, expected",
    [
        (lambda n: "yes", 100.0),
        (lambda n: "no", 0.0),
        (lambda n: "yes" if n == 5000 else "no", 0.01),
        (lambda n: "Yes", 0.0),
        (lambda n: None, 0.0),
        (lambda n: "yes" if n % 3 == 0 else "no", 33.33),
    ],
)
def test_estimate_counts_replaced_simulator(monkeypatch, capsys, answer, expected):
    sim = counting(answer)
    monkeypatch.setattr(Tarvolen, "Tarvolen_Simulator", sim)
    result = Tarvolen.Tarvolen_Percentage(1, 100, 20, 50, None, True)
    assert result == expected and type(result) is float
    assert len(sim.calls) == 10000 and set(sim.calls) == {(1, 100, 20, 50)}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "already_checked, printed",
    [
        (True, ""),
        (1, ""),
        ("x", ""),
        (False, PROBABILITY_LINE),
        (None, PROBABILITY_LINE),
        (0, PROBABILITY_LINE),
    ],
)
def test_estimate_progress_line(monkeypatch, capsys, already_checked, printed):
    monkeypatch.setattr(Tarvolen, "Tarvolen_Simulator", lambda *a: "no")
    Tarvolen.Tarvolen_Percentage(1, 100, 20, 50, "user", already_checked)
    assert capsys.readouterr().out == printed


def test_estimate_truth_test_error_comes_before_output(monkeypatch, capsys):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError):
        Tarvolen.Tarvolen_Percentage(1, 100, 20, 50, None, NoTruth())
    assert capsys.readouterr().out == ""


def test_estimate_with_own_simulator_plays_the_wheel(monkeypatch):
    # A wheel that always loses: every session ends "no", each after its draws.
    calls = itertools.count()
    monkeypatch.setattr(Tarvolen, "Percentages", types.SimpleNamespace(spin_wheel=lambda: (next(calls), 0)[1]))
    assert Tarvolen.Tarvolen_Percentage(1, 100, 20, 3, None, True) == 0.0
    assert next(calls) == 10000  # 100 - 2 = 98, next stake 6 is below the floor: one draw each
    monkeypatch.setattr(Tarvolen, "Percentages", types.SimpleNamespace(spin_wheel=lambda: 1))
    assert Tarvolen.Tarvolen_Percentage(1, 100, 1, 3, None, True) == 100.0


def test_simulator_error_ends_estimate(monkeypatch):
    def broken(*args):
        raise KeyError("boom")

    monkeypatch.setattr(Tarvolen, "Tarvolen_Simulator", broken)
    with pytest.raises(KeyError):
        Tarvolen.Tarvolen_Percentage(1, 100, 20, 50, None, True)


@pytest.fixture
def search(host, monkeypatch):
    estimates = []

    def percentage(*args):
        estimates.append(args)
        return table.get(args[0], 0.0)

    table = {}
    monkeypatch.setattr(Tarvolen, "Tarvolen_Percentage", percentage)
    return types.SimpleNamespace(estimates=estimates, table=table, host=host)


def test_search_eligibility_and_order(search, capsys):
    search.host.answer(get_base_units=[0.5, 1, 2, 5])
    search.table.update({0.5: 40.0, 1: 55.5, 2: 30.0})
    assert Tarvolen.Tarvolen_Optimal_Base_Unit("c", "t", "USD", 100, 3, 50, "u") == (1, 55.5)
    assert search.estimates == [(bu, 100, 3, 50, "u", True) for bu in (0.5, 1, 2)]
    assert search.host.calls() == [("get_base_units", ("c", "t", "USD"))]
    assert capsys.readouterr().out == SEARCH_LINE


@pytest.mark.parametrize(
    "units, table, expected",
    [
        ([2, 1, 3], {2: 50.0, 1: 50.0, 3: 10.0}, (2, 50.0)),  # tie: the earlier one
        ([10, 1], {1: 0.0}, (10, 0.0)),  # nothing reaches: the first
        ([5, 10, 50], {5: 1.0, 10: 2.0, 50: 3.0}, (50, 3.0)),  # equal to goal, balance and loss limit
        ((1.0, 2), {1.0: 9.0, 2: 1.0}, (1.0, 9.0)),  # a tuple; the element as the host gave it
        ([0.001, 1], {0.001: 99.0, 1: 1.0}, (1, 1.0)),  # a zero stake is not eligible
    ],
)
def test_search_choice(search, units, table, expected):
    search.host.answer(get_base_units=units)
    search.table.update(table)
    chosen, best = Tarvolen.Tarvolen_Optimal_Base_Unit("c", "t", "USD", 50, 50, 50, None)
    assert (chosen, best) == expected
    assert type(chosen) is type(expected[0])
    assert chosen is (units[units.index(expected[0])])


def test_search_empty_list_fails_after_the_line(search, capsys):
    search.host.answer(get_base_units=[])
    with pytest.raises(ValueError):
        Tarvolen.Tarvolen_Optimal_Base_Unit("c", "t", "USD", 100, 3, 50, "u")
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_with_own_estimate_prints_once(host, monkeypatch, capsys):
    host.answer(get_base_units=[1, 2, 1000])
    monkeypatch.setattr(Tarvolen, "Percentages", types.SimpleNamespace(spin_wheel=lambda: 1))
    assert Tarvolen.Tarvolen_Optimal_Base_Unit("c", "t", "USD", 100, 1, 50, None) == (1, 100.0)
    assert capsys.readouterr().out == SEARCH_LINE
