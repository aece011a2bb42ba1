"""The explorer as a command: its address line, saves under way when it stops, Ctrl-C, and the
bounds of its options."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "the risk explorer is a tool of the developer's POSIX machine: it solves in forked processes "
        "and its page needs Chromium",
        allow_module_level=True,
    )

import contextlib
import http.client
import json
import os
import shlex
import signal
import threading
import time
from pathlib import Path

from explorer_support import (
    LONGER_THAN_THE_STOP,
    SANITIZER_RUN,
    STOPS_WITHIN,
    USE,
    ask,
    children_of,
    running,
    start_explorer_process,
    still_serving,
)

from tarvolen_tools import contract
from tarvolen_tools.explorer import cli


@pytest.mark.skipif(sys.platform == "win32", reason="SIGTERM as a signal")
def test_saves_under_way_when_the_server_stops_are_finished_or_never_begun(settings_dir):
    # Players pressing "Use these settings" while the explorer is stopped: the settings
    # file stays whole, and no temporary file of a save is left beside it. The server
    # stops with its connections' threads in mid-request; the interpreter never frees
    # what their frames hold at its exit, which the sanitizers' leak check would report
    # as leaked (their frames live in memory it does not scan), so it is off for this
    # server alone: the other explorer tests stop it idle, with the check on.
    no_leak_check = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"} if SANITIZER_RUN else None
    for _ in range(2):
        proc, address = start_explorer_process(settings_dir, no_leak_check)
        stop = threading.Event()

        def press():
            while not stop.is_set():
                with contextlib.suppress(OSError, http.client.HTTPException):
                    ask(address, "POST", "/api/use", USE)

        pressing = [threading.Thread(target=press) for _ in range(6)]
        for t in pressing:
            t.start()
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=6 * STOPS_WITHIN)
        stop.set()
        for t in pressing:
            t.join()
        assert proc.returncode == 0
        assert sorted(p.name for p in settings_dir.iterdir()) == [contract.SETTINGS_FILE]
        assert json.loads((settings_dir / contract.SETTINGS_FILE).read_text())["wait"] == "3"


@pytest.mark.parametrize("opens", [True, False], ids=["opens the page", "--no-browser"])
def test_the_page_opens_in_the_browser_unless_told_not_to(settings_dir, tmp_path, opens):
    # The player's browser, as $BROWSER names it to webbrowser: it notes what it is given.
    opened = tmp_path / "opened.txt"
    browser = tmp_path / "browser"
    browser.write_text(f'#!/bin/sh\necho "$1" > {shlex.quote(str(opened))}\n')
    browser.chmod(0o755)
    proc, address = start_explorer_process(settings_dir, {"BROWSER": str(browser)}, browser=opens)
    try:
        # The browser is asked before the server answers its first request.
        assert ask(address, "GET", "/api/config")[0] == 200
        if opens:
            assert opened.read_text() == f"http://127.0.0.1:{address.port}/?token={address.token}\n"
        else:
            assert not opened.exists()
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=STOPS_WITHIN)
    assert proc.returncode == 0


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the server's children from /proc")
@pytest.mark.parametrize("presses", [1, 2])  # two: 5 ms apart, the second while the server closes
@pytest.mark.parametrize("while_solving", [False, True])
def test_ctrl_c_stops_the_server_promptly_and_cleanly(settings_dir, while_solving, presses):
    proc, address = start_explorer_process(settings_dir)
    try:
        still_serving(address)
        servers = children_of(proc.pid)  # the fork server (and multiprocessing's resource tracker)
        assert servers
        workers = set(servers)
        if while_solving:
            assert ask(address, "POST", "/api/figures", LONGER_THAN_THE_STOP)[0] == 202
            deadline = time.monotonic() + 10
            while not (jobs := set().union(*(children_of(s) for s in servers))):
                assert time.monotonic() < deadline, "the solve did not start"
                time.sleep(0.02)
            workers |= jobs
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        if presses == 2:
            time.sleep(0.005)
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=6 * STOPS_WITHIN)
        assert time.monotonic() - started < STOPS_WITHIN
        assert proc.returncode == 0, err
        assert out.strip().endswith("stopped") and "Traceback" not in err
        deadline = time.monotonic() + 5
        while any(running(w) for w in workers):
            assert time.monotonic() < deadline, "a solver process outlived the server"
            time.sleep(0.05)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


@pytest.mark.parametrize("solves", ["0", "17", "100000"])
def test_solves_beyond_the_bounds_are_one_sentence_and_exit_2(capsys, solves):
    with pytest.raises(SystemExit) as exit_:
        cli.main(["--port", "0", "--solves", solves])
    assert exit_.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(f"error: give from 1 to {cli.MAX_SOLVES} solves at a time")
