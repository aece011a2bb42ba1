"""Reference and memory discipline: every function driven through its main paths and
its error paths thousands of times; neither the reference counts of what is passed
in (arguments, host objects, plans, chip lists) nor the traced memory may grow."""

import decimal
import gc
import json
import os
import sys
import tracemalloc
import types

import pytest
import Tarvolen

from tarvolen_tools import contract as contract

ROUNDS = 2000
# Calls that read or write files: the fewest rounds at which a leak of one small object
# (24 bytes) a call still passes the allowance of 4096 + 8 bytes a round.
FILE_ROUNDS = 300
# Under the sanitizers the point is memory errors, and their allocator makes the
# traced-memory figure meaningless: there the runs are shorter and only the
# reference counts are held.
SANITIZER_RUN = bool(os.environ.get("TARVOLEN_SANITIZER_RUN"))


class Fault(Exception):
    pass


def check_no_growth(call, watched, rounds=ROUNDS):
    """Reference counts must not move over `rounds` calls, and traced memory must not
    grow. A first batch fills the interpreter's caches and free lists; then two
    measured batches: a leak grows both by at least one small object (24 bytes or
    more) per call, while a cache that fills once grows only one of them."""
    if SANITIZER_RUN:
        rounds = max(rounds // 10, 20)
    for _ in range(rounds):
        call()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    growth = []
    for _ in range(1 if SANITIZER_RUN else 2):
        if not SANITIZER_RUN:
            tracemalloc.start()
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(rounds):
            call()
        gc.collect()
        growth.append(tracemalloc.get_traced_memory()[0] - start)
        tracemalloc.stop()
    after = [sys.getrefcount(o) for o in watched]
    assert after == before, "reference counts grew"
    grown = min(growth)
    assert grown < 4096 + 8 * rounds, f"traced memory grew by {growth} bytes over batches of {rounds} calls"


def raises(fn, *args, exc=Exception, kwargs=None):
    kwargs = kwargs or {}

    def call():
        try:
            fn(*args, **kwargs)
        except exc:
            pass
        else:
            raise AssertionError("expected an error")

    return call


class StubTable(types.ModuleType):
    """A quiet host table: fixed answers, a scripted wheel of results, an optional
    fault injected at the n-th call of one operation."""

    def __init__(self, plan, chips, limits):
        super().__init__("Brisko")
        self.plan, self.chips, self.limits = plan, chips, limits
        self.results = [30, 15, 1, 5, 0]
        self.fault_op, self.fault_at, self.calls = None, 0, 0
        for op in (
            "is_light",
            "mute",
            "speak_message",
            "save_last_results",
            "click_at_base_unit",
            "click_on_twelve",
            "click_on_column",
            "click_at_double",
            "click_on_black",
            "click_at_undo",
            "save_balance",
            "save_data",
            "send_email",
        ):
            setattr(self, op, self._op(op, lambda *a, **k: None if a or k else None))
        self.is_light = self._op("is_light", lambda *a: False)
        self.can_I_bet = self._op("can_I_bet", lambda *a: True)
        self.bet_time_closed = self._op("bet_time_closed", lambda *a: True)
        self.is_there_a_difference = self._op("is_there_a_difference", lambda *a: True)
        self.result_check = self._op("result_check", self._result)
        self.max_bets = self._op("max_bets", lambda *a: self.limits)
        self.get_base_units = self._op("get_base_units", lambda *a: self.chips)
        self.optimize_bet_placement = self._op("optimize_bet_placement", lambda *a: self.plan)
        self.find_best_combination = self._op("find_best_combination", lambda *a: {1: 1})
        self.format_time = self._op("format_time", lambda s: "0:00")
        self.n = 0

    def _result(self, casino, table, i):
        self.n += 1
        return self.results[self.n % len(self.results)]

    def _op(self, name, fn):
        def op(*args, **kwargs):
            if name == self.fault_op:
                self.calls += 1
                if self.calls == self.fault_at:
                    raise Fault(name)
            return fn(*args, **kwargs)

        return op

    def arm(self, op, at):
        self.fault_op, self.fault_at, self.calls = op, at, 0


@pytest.fixture
def table(monkeypatch):
    quiet_time = types.ModuleType("time")
    quiet_time.sleep = lambda s: None
    quiet_time.time = lambda: 1000.0
    plan = ([1, 0], [1, 0])
    t = StubTable(plan, [5, 1, 2], [0, 0, 0, 0, 0, 1000])
    monkeypatch.setattr(Tarvolen, "Brisko", t)
    monkeypatch.setattr(Tarvolen, "time", quiet_time)
    return t


def fresh(text):
    """A string that is not interned: interned strings are immortal, so their
    reference counts would show nothing."""
    return "".join(list(text))


STRATEGY_ARGS = (
    fresh("sim"),
    fresh("t1"),
    fresh("USD"),
    1,
    100.0,
    3,
    50,
    ["Dozens", 0, "Conservative"],
    fresh("me@x"),
    [7],
    False,
)


def test_live_session_paths(table):
    check_no_growth(
        lambda: Tarvolen.Tarvolen_Strategy(*STRATEGY_ARGS),
        [*STRATEGY_ARGS, table.plan, table.chips, table.limits],
        rounds=500,
    )
    table.plan = "Old way"
    check_no_growth(
        lambda: Tarvolen.Tarvolen_Strategy(*STRATEGY_ARGS[:7], ["Columns", 2, "x"], *STRATEGY_ARGS[8:]),
        [table.plan, table.chips],
        rounds=300,
    )


@pytest.mark.parametrize(
    "op",
    [
        "can_I_bet",
        "optimize_bet_placement",
        "click_at_base_unit",
        "click_on_twelve",
        "click_at_double",
        "bet_time_closed",
        "result_check",
        "max_bets",
        "format_time",
        "save_balance",
        "save_data",
        "send_email",
        "is_light",
        "get_base_units",
    ],
)
@pytest.mark.parametrize("at", [1, 3])
def test_live_session_with_a_host_fault(table, op, at):
    args = STRATEGY_ARGS[:7] + (["Dozens", 1, "x"],) + STRATEGY_ARGS[8:]

    def call():
        table.arm(op, at)
        try:
            Tarvolen.Tarvolen_Strategy(*args)
        except Fault:
            pass

    check_no_growth(call, [*args, table.plan, table.chips, table.limits], rounds=300)


@pytest.mark.parametrize("plan", [("one",), ([1, 1], [0]), ([1], [1.5]), 7])
def test_malformed_plans(table, plan):
    table.plan = plan
    check_no_growth(raises(Tarvolen.Tarvolen_Strategy, *STRATEGY_ARGS), [plan], rounds=500)


def test_scan_paths(table):
    cats = list(range(1, 25))
    casino = fresh("sim")
    check_no_growth(
        lambda: Tarvolen.scan_n_numbers(casino, "t", "USD", 90, 100, 7, 2, cats, 1), [casino, cats, table.chips]
    )
    check_no_growth(lambda: Tarvolen.scan_n_numbers("Stake_us", "t", "USD", 90, 100, 7, 2, cats, 1), [cats])
    table.chips = []
    check_no_growth(raises(Tarvolen.scan_n_numbers, "sim", "t", "USD", 90, 100, 7, 3, cats, 0), [cats, table.chips])


@pytest.mark.parametrize(
    "args",
    [
        (1, 100, 20, 50),
        (0.25, 100.5, 20, 50),
        (decimal.Decimal("0.5"), decimal.Decimal(100), 10, 50),
        (1, 2**45, 20, 50),
    ],
)
def test_simulator_paths(monkeypatch, args):
    import random

    rng = random.Random(1)
    monkeypatch.setattr(Tarvolen, "Percentages", types.SimpleNamespace(spin_wheel=lambda: rng.randint(0, 36)))
    check_no_growth(lambda: Tarvolen.Tarvolen_Simulator(*args), list(args), rounds=1000)


def test_simulator_errors(monkeypatch):
    def broken():
        raise Fault()

    monkeypatch.setattr(Tarvolen, "Percentages", types.SimpleNamespace(spin_wheel=broken))
    bu = 1.0
    check_no_growth(raises(Tarvolen.Tarvolen_Simulator, bu, 100, 20, 50), [bu])
    check_no_growth(raises(Tarvolen.Tarvolen_Simulator, "x", 100, 20, 50), [])
    check_no_growth(raises(Tarvolen.Tarvolen_Simulator, 0.001, 100, 20, 50, exc=ValueError), [])


def test_estimate_and_search(monkeypatch, table):
    monkeypatch.setattr(Tarvolen, "Tarvolen_Simulator", lambda *a: "yes")
    name = fresh("user")
    check_no_growth(lambda: Tarvolen.Tarvolen_Percentage(1, 100, 20, 50, name, True), [name], rounds=20)
    monkeypatch.setattr(Tarvolen, "Tarvolen_Percentage", lambda *a: 12.5)
    check_no_growth(
        lambda: Tarvolen.Tarvolen_Optimal_Base_Unit("c", "t", "USD", 100, 20, 50, name), [name, table.chips]
    )
    table.chips = []
    check_no_growth(
        raises(Tarvolen.Tarvolen_Optimal_Base_Unit, "c", "t", "USD", 100, 20, 50, name, exc=ValueError), [table.chips]
    )


BINDING_CASES = [
    (Tarvolen.get_roulette_numbers, ("Dozens", 1), {}),
    (Tarvolen.get_roulette_numbers, ("Dozens", 1, 2), {"option": 1}),
    (Tarvolen.get_roulette_numbers, ("Dozens", 1, 2), {"x": 1}),
    (Tarvolen.get_roulette_numbers, ("Dozens", 1, 2), {5: 1}),
    (Tarvolen.Tarvolen_Strategy, STRATEGY_ARGS[:10], {"livestats": 1}),
    (Tarvolen.scan_n_numbers, (), {}),
    (Tarvolen.read_data_from_file, (), {"file_path": "x"}),
]


@pytest.mark.parametrize("fn, args, kwargs", BINDING_CASES)
def test_binding_errors(fn, args, kwargs):
    check_no_growth(raises(fn, *args, exc=TypeError, kwargs=kwargs), [*args, *kwargs.values()])


def test_targets():
    check_no_growth(lambda: Tarvolen.get_roulette_numbers("Columns", 2, 3), [])
    check_no_growth(raises(Tarvolen.get_roulette_numbers, "Dozen", 1, 2, exc=ValueError), [])
    key = [1]
    check_no_growth(raises(Tarvolen.get_roulette_numbers, "Dozens", key, 2, exc=TypeError), [key])


def test_settings_reader(tmp_path):
    good, empty, broken, array = (tmp_path / n for n in ("good", "empty", "broken", "array"))
    good.write_text(json.dumps({contract.KEY_OPTION: "Dozens", "wait": "2", "mode": "x"}))
    empty.write_text("")
    broken.write_text("{not json")
    array.write_text("[1]")
    path = str(good)
    check_no_growth(lambda: Tarvolen.process_data(Tarvolen.read_data_from_file(path)), [path], rounds=FILE_ROUNDS)
    check_no_growth(lambda: Tarvolen.read_data_from_file(str(empty)), [], rounds=FILE_ROUNDS)
    check_no_growth(raises(Tarvolen.read_data_from_file, str(broken), exc=ValueError), [], rounds=FILE_ROUNDS)
    check_no_growth(
        raises(Tarvolen.read_data_from_file, str(tmp_path / "missing"), exc=OSError), [], rounds=FILE_ROUNDS
    )
    check_no_growth(
        raises(lambda: Tarvolen.process_data(Tarvolen.read_data_from_file(str(array))), exc=AttributeError),
        [],
        rounds=FILE_ROUNDS,
    )


def test_installer_operations(tmp_path, monkeypatch):
    from conftest import installer_from

    # The operations print their reports; captured or buffered output would grow on
    # its own, so the lines go to a sink that keeps nothing.
    sink = types.SimpleNamespace(write=len, flush=lambda: None)
    monkeypatch.setattr(sys, "stdout", sink)
    inst = installer_from(tmp_path / "inst")
    f = tmp_path / "page.txt"
    path, code, anchor = str(f), fresh("\nX\n"), fresh("anchor")

    def insert_fresh():
        f.write_text("a\nanchor\nb\nc\nd\n")
        inst.add_code_after_three_lines(path, code, anchor)

    check_no_growth(insert_fresh, [path, code, anchor], rounds=FILE_ROUNDS)
    check_no_growth(lambda: inst.add_code_after_line(path, code, "absent"), [path, code], rounds=FILE_ROUNDS)
    check_no_growth(
        lambda: inst.add_code_after_two_lines(str(tmp_path / "none"), code, anchor), [code], rounds=FILE_ROUNDS
    )
    check_no_growth(raises(inst.add_code_after_line, path, code, exc=TypeError), [path, code])
    monkeypatch.undo()
