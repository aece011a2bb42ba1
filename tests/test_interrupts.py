"""Ctrl-C during long work: KeyboardInterrupt promptly, and the process goes on
normally afterwards. Each scenario runs in its own interpreter, and each would run for
many seconds if nothing answered the signal. On POSIX the child gets SIGINT; on
Windows, a console control event (Ctrl-Break) to its own process group, which the
child takes as Ctrl-C."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import python_env
from tarvolen_tools import contract as contract

# Prompt: a second or two, with room for a loaded machine and a sanitizer build, while a
# deaf loop answers only when its call of many seconds ends.
PROMPT = 2.0

WINDOWS = sys.platform == "win32"

SETUP = """
import itertools, json, os, signal, sys, time, types
# A suite started in the background of a shell without job control hands its
# children Ctrl-C ignored: take Python's own handling back. On Windows a new process
# group gets no Ctrl-C event, only Ctrl-Break: it is taken as Ctrl-C.
signal.signal(signal.SIGINT, signal.default_int_handler)
if sys.platform == "win32":
    signal.signal(signal.SIGBREAK, signal.default_int_handler)
import Tarvolen, tarvolen_odds
c_wheel = types.ModuleType("Percentages")
c_wheel.spin_wheel = itertools.cycle([0, 5, 14, 7, 1, 30, 13, 26]).__next__
"""

SCENARIOS = {
    # The exact solves run without the interpreter lock; the waiting thread takes it
    # back often enough to let Ctrl-C through.
    "exact odds, the walk": "tarvolen_odds.exact(0.05, 1000, 100, 500)",
    "exact odds, the plain solve": "tarvolen_odds.exact(1, 1000, 1000, 100, method='levels')",
    "exact distribution": "tarvolen_odds.distribution(0.25, 1000, 100, 500)",
    "live odds, Conservative": "tarvolen_odds.live(0.1, 1000, 100, 500, mode='Conservative', max_seconds=1e9)",
    "live odds, the straightforward solve": "tarvolen_odds.live(0.1, 1000, 100, 500, method='plain')",
    "estimate, Python wheel": "Tarvolen.Tarvolen_Percentage(1, 10**6, 10**6, 10**6, None, True)",
    "estimate, C-level wheel": "Tarvolen.Percentages = c_wheel\n"
    "Tarvolen.Tarvolen_Percentage(1, 10**6, 10**6, 10**6, None, True)",
    "optimal search, many short sessions": "Tarvolen.Percentages = c_wheel\n"
    "Tarvolen.Brisko = types.SimpleNamespace(get_base_units=lambda *a: list(range(1, 17)) * 4)\n"
    "Tarvolen.Tarvolen_Optimal_Base_Unit('c', 't', 'USD', 1000, 300, 1000, None)",
    "optimal search, sessions that never spin": "Tarvolen.Percentages = c_wheel\n"
    "Tarvolen.Brisko = types.SimpleNamespace(get_base_units=lambda *a: [600] * 40000)\n"
    "Tarvolen.Tarvolen_Optimal_Base_Unit('c', 't', 'USD', 1000, 1000, 1000, None)",
    "optimal search, C-level wheel": "Tarvolen.Percentages = c_wheel\n"
    "Tarvolen.Brisko = types.SimpleNamespace(get_base_units=lambda *a: [1, 2])\n"
    "Tarvolen.Tarvolen_Optimal_Base_Unit('c', 't', 'USD', 10**6, 10**6, 10**6, None)",
    "light-table wait": "Tarvolen.Brisko = types.SimpleNamespace(is_light=lambda c, t: True, mute=lambda c, t: None,\n"
    "    speak_message=lambda: None)\n"
    "Tarvolen.time = types.SimpleNamespace(sleep=lambda s: time.sleep(min(s, 0.1)), time=time.time)\n"
    "Tarvolen.Tarvolen_Strategy('c', 't', 'USD', 1, 100, 10, 50, ['Dozens', 0, 'x'], 'a', 1, False)",
    "empty settings file": "os.environ['APPDATA'] = sys.argv[1]\n"
    f"os.makedirs(os.path.join(sys.argv[1], {contract.SETTINGS_FOLDER!r}), exist_ok=True)\n"
    f"open(os.path.join(sys.argv[1], {contract.SETTINGS_FOLDER!r}, {contract.SETTINGS_FILE!r}), 'w').close()\n"
    "Tarvolen.Tarvolen_Strategy('c', 't', 'USD', 1, 100, 10, 50, 0, 'a', 1, False)",
    "scan": "Tarvolen.Brisko = types.SimpleNamespace(save_last_results=lambda c, t: None,\n"
    "    can_I_bet=lambda c, t: time.sleep(0.01), is_there_a_difference=lambda c, t: True,\n"
    "    result_check=lambda c, t, i: 1, get_base_units=lambda *a: [1], click_at_base_unit=lambda *a: None,\n"
    "    click_on_black=lambda *a: None, click_at_undo=lambda *a: None, bet_time_closed=lambda c, t: None)\n"
    "Tarvolen.scan_n_numbers('c', 't', 'USD', 1, 100, 1, 3, list(range(1, 25)), 1)",
}

# Each measures how soon a subprocess answers Ctrl-C: one at a time, not competing with another
# such subprocess for the cores.
pytestmark = pytest.mark.xdist_group("signal timing")


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_ctrl_c_interrupts_promptly_and_the_process_goes_on(tmp_path, scenario):
    code = (
        SETUP
        + f"""
print("ready", flush=True)
try:
{chr(10).join('    ' + line for line in SCENARIOS[scenario].splitlines())}
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
print("after", Tarvolen.get_roulette_numbers("Dozens", 3, 3)[0], tarvolen_odds.exact(1, 100, 20, 50)["states"],
      flush=True)
"""
    )
    group = {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP} if WINDOWS else {}
    proc = subprocess.Popen(
        [sys.executable, "-c", code, str(tmp_path)], stdout=subprocess.PIPE, text=True, env=python_env(), **group
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        sent = time.monotonic()
        try:
            proc.send_signal(signal.CTRL_BREAK_EVENT if WINDOWS else signal.SIGINT)
        except OSError as e:
            # Wine 8 runs the suite without a console, and sends no console events then.
            pytest.skip(f"no console control event could be sent here ({e})")
        out, _ = proc.communicate(timeout=30)
    finally:
        proc.kill()
    words = out[out.index("interrupted") :].split() if "interrupted" in out else out.split()
    assert words[0] == "interrupted", out
    assert float(words[1]) - sent < PROMPT
    assert words[2:] == ["after", "25", "1448"]


@pytest.mark.skipif(WINDOWS, reason="the scripts are bash's; Ctrl-C as a signal to their process group")
@pytest.mark.parametrize("after", [0.15, 0.3, 1.0])
def test_ctrl_c_in_the_first_second_of_the_main_job_is_one_sentence(tmp_path, after):
    # In the set-up's check of the build, or while the job's modules load: the script's
    # words, never a traceback. Ctrl-C is taken back from a suite run in the background.
    from conftest import ROOT

    proc = subprocess.Popen(
        ["bash", str(ROOT / "scripts" / "main.sh"), "--no-analysis", "--out", str(tmp_path)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),  # in the child, before bash starts
        env=python_env({"APPDATA": str(tmp_path / "appdata")}),
    )
    time.sleep(after)
    os.killpg(proc.pid, signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert (proc.returncode, err.splitlines()[-1:]) == (130, ["Stopped (Ctrl-C)."]), err
    assert "Traceback" not in err
