"""Host faults: an operation that raises at each point of a live session and of a
scan, and hosts that answer with malformed values."""

import json

import pytest
import Tarvolen

from conftest import Script
from tarvolen_tools import contract as contract


class HostFault(Exception):
    pass


class FaultingTrace(list):
    """The host trace; the n-th host call recorded in it raises."""

    def __init__(self, fail_at):
        super().__init__()
        self.fail_at = fail_at
        self.fault = HostFault(f"call {fail_at}")

    def append(self, item):
        super().append(item)
        if len(self) == self.fail_at:
            raise self.fault


def prepare(host, settings_file, fail_at=None):
    if fail_at is not None:
        trace = FaultingTrace(fail_at)
        trace.extend(host.trace)
        host.trace = host.brisko._trace = host.percentages._trace = host.clock._trace = trace
    numbers = iter([30, 15, 30, 5, 1, 2] * 50)
    host.answer(
        is_light=Script(True, False),
        can_I_bet=True,
        bet_time_closed=True,
        result_check=lambda c, t, i: next(numbers),
        max_bets=[0, 0, 0, 0, 0, 1000],
        optimize_bet_placement=Script("Old way", ([1], [1])),
        find_best_combination={1: 1},
        format_time=lambda s: "0:00",
        get_base_units=[1, 5],
    )
    settings_file.parent.mkdir(parents=True, exist_ok=True)
    settings_file.write_text(json.dumps({contract.KEY_OPTION: "Dozens", "wait": "1", "mode": "Conservative"}))


def play():
    Tarvolen.Tarvolen_Strategy("sim", "t1", "USD", 1, 100, 3, 50, 0, "me@x", 7, True)


@pytest.fixture
def settings_file(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    return tmp_path / contract.SETTINGS_FOLDER / contract.SETTINGS_FILE


def test_a_fault_at_every_host_call_of_a_session(host, settings_file, monkeypatch):
    prepare(host, settings_file)
    play()
    clean = list(host.trace)
    assert clean[-1] == ("run", ()) and len(clean) > 40
    for k in range(1, len(clean) + 1):
        monkeypatch.undo()
        monkeypatch.setenv("APPDATA", str(settings_file.parent.parent))
        from conftest import RecordingHost

        faulty = RecordingHost(monkeypatch)
        prepare(faulty, settings_file, fail_at=k)
        with pytest.raises(HostFault) as info:
            play()
        assert info.value is faulty.trace.fault  # the host's own exception, unchanged
        assert list(faulty.trace) == clean[:k]  # nothing after the failure point
        # The file was read (and emptied) before the first host call.
        assert settings_file.read_bytes() == b""


def test_a_fault_at_every_host_call_of_a_scan(host):
    answers = dict(
        can_I_bet=True,
        is_there_a_difference=Script(True, False, True),
        result_check=Script(30, 5, 31, 33, 30),
        get_base_units=[2, 1],
    )
    host.answer(**answers)
    Tarvolen.scan_n_numbers("sim", "t", "USD", 90, 100, 7, 2, list(range(1, 25)), 1)
    clean = list(host.trace)
    for k in range(1, len(clean) + 1):
        host.trace[:] = []
        trace = FaultingTrace(k)
        host.brisko._trace = host.clock._trace = trace
        host.answer(**{name: Script(*v.items) if isinstance(v, Script) else v for name, v in answers.items()})
        with pytest.raises(HostFault):
            Tarvolen.scan_n_numbers("sim", "t", "USD", 90, 100, 7, 2, list(range(1, 25)), 1)
        assert list(trace) == clean[:k]


@pytest.mark.parametrize(
    "answers, error",
    [
        ({"max_bets": [0, 1, 2]}, IndexError),
        ({"max_bets": None}, TypeError),
        ({"optimize_bet_placement": ([1, 2, 3],)}, ValueError),
        ({"optimize_bet_placement": 5}, TypeError),
        ({"find_best_combination": [1, 2]}, AttributeError),
        ({"find_best_combination": {1: "two"}}, TypeError),
        ({"result_check": [1]}, None),  # an unhashable number is simply not a hit
    ],
)
def test_malformed_host_answers_give_the_interpreters_error(host, answers, error):
    host.answer(
        is_light=False,
        can_I_bet=True,
        bet_time_closed=True,
        result_check=Script(1, 1, 1, 1),
        max_bets=[0, 0, 0, 0, 0, 1000],
        optimize_bet_placement="Old way",
        find_best_combination={1: 1},
        format_time=lambda s: "0:00",
    )
    host.answer(**answers)
    args = ("sim", "t1", "USD", 1, 100, 1, 3, ["Dozens", 0, "x"], "me@x", 7, False)
    if error is None:
        Tarvolen.Tarvolen_Strategy(*args)
    else:
        with pytest.raises(error):
            Tarvolen.Tarvolen_Strategy(*args)


@pytest.mark.parametrize("chips, error", [(5, TypeError), (None, TypeError), ([], ValueError)])
def test_malformed_chip_lists(host, chips, error):
    host.answer(get_base_units=chips, can_I_bet=True, is_there_a_difference=True, result_check=5)
    with pytest.raises(error):
        Tarvolen.scan_n_numbers("sim", "t", "USD", 90, 100, 7, 2, list(range(1, 25)), 0)
    with pytest.raises(error):
        Tarvolen.Tarvolen_Optimal_Base_Unit("sim", "t", "USD", 100, 20, 50, None)
