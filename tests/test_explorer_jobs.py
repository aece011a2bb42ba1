"""The explorer's solves in processes of their own: answered in the background, cancelled, killed
past their deadline, surviving a solve that brings its process down or a killed fork server."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "the risk explorer is a tool of the developer's POSIX machine: it solves in forked processes "
        "and its page needs Chromium",
        allow_module_level=True,
    )

import os
import signal
import time
from pathlib import Path

from explorer_support import (
    GOOD,
    HUGE,
    LARGE,
    LONGER_THAN_THE_STOP,
    ask,
    body,
    cents_of,
    children_of,
    forkserver_of,
    live,
    running,
    solved,
    start_explorer_process,
    still_serving,
)

from tarvolen_tools.explorer import figures as ef
from tarvolen_tools.explorer import routes


def test_settings_estimated_as_slow_answer_in_the_background(shared, monkeypatch):
    # Every setting counts as slow here, so that a quick one shows the way.
    monkeypatch.setattr(routes, "BACKGROUND_ABOVE", 0.0)
    status, answer = ask(shared, "POST", "/api/figures", body(goal=30))
    assert status == 202 and answer["state"] in ("queued", "running") and answer["estimate"] > 0
    while status == 202:
        status, answer = ask(shared, "GET", f"/api/jobs/{answer['job']}")
    assert status == 200 and answer["state"] == "done"
    assert answer["result"]["reach_goal"] == pytest.approx(live(GOOD, goal=30)["probability"], abs=1e-12)


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
def test_the_estimate_of_large_settings_sends_them_to_the_background(mode):
    assert ef.figures_seconds(cents_of(dict(LARGE, mode=mode))) > routes.BACKGROUND_ABOVE
    assert ef.figures_seconds(cents_of(dict(GOOD, mode=mode))) < routes.BACKGROUND_ABOVE / 100


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the job's process from /proc")
def test_a_cancelled_job_ends_its_solve(explorer):
    status, answer = ask(explorer, "POST", "/api/figures", HUGE)
    assert status == 202
    job = explorer.solver.get(answer["job"])
    deadline = time.monotonic() + 10
    while job.pid is None or not running(job.pid):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    status, cancelled = ask(explorer, "POST", f"/api/jobs/{answer['job']}/cancel", {})
    assert status == 200 and cancelled["state"] == "cancelled"
    deadline = time.monotonic() + 5
    while running(job.pid):
        assert time.monotonic() < deadline, "the cancelled solve still runs"
        time.sleep(0.02)
    assert ask(explorer, "GET", f"/api/jobs/{answer['job']}")[1]["state"] == "cancelled"
    still_serving(explorer)


def test_a_job_whose_answer_no_one_asks_for_is_cancelled(explorer, monkeypatch):
    # The page was closed while it solved: no poll comes for its job.
    from tarvolen_tools.explorer import solver

    monkeypatch.setattr(solver, "UNASKED", 1.0)
    status, answer = ask(explorer, "POST", "/api/figures", HUGE)
    assert status == 202
    job = explorer.solver.jobs[answer["job"]]  # looked at without asking for it
    assert job.done.wait(30) and job.state == "cancelled" and "no one asked" in job.error
    deadline = time.monotonic() + 5
    while job.pid is not None and running(job.pid):
        assert time.monotonic() < deadline, "the unasked solve still runs"
        time.sleep(0.02)
    still_serving(explorer)


@pytest.mark.parametrize("kind", ["figures", "map", "chips"])
def test_a_solve_that_brings_its_process_down_costs_only_its_own_answer(crashing_explorer, kind):
    extra = {"chips": [0.13]} if kind == "chips" else {}
    failed = solved(crashing_explorer, kind, body(base_unit=0.13, goal=2.6, loss_limit=5.2, **extra))
    assert failed["state"] == "failed" and "the solver stopped (SIGABRT) on these settings" in failed["error"]
    still_serving(crashing_explorer)


def test_what_a_solve_writes_to_standard_output_is_not_taken_for_an_answer(crashing_explorer):
    for _ in range(2):
        f = solved(crashing_explorer, "figures", body(base_unit=0.19, goal=3.8, loss_limit=3.8))
        assert f["state"] == "done"
        assert f["result"]["reach_goal"] == pytest.approx(
            live(GOOD, base_unit=0.19, goal=3.8, loss_limit=3.8)["probability"], abs=1e-12
        )


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the job's process from /proc")
@pytest.mark.parametrize("kind", ["figures", "pick"])
def test_a_job_past_its_deadline_is_killed_and_answered_and_its_lane_goes_on(overrunning_explorer, kind):
    # Two overrunning jobs, the pick's second queued behind its first (one at a time).
    overrun = body(base_unit=0.17, goal=3.4, loss_limit=6.8, **({"chips": [0.17]} if kind == "pick" else {}))
    jobs = [ask(overrunning_explorer, "POST", f"/api/{kind}", overrun)[1]["job"] for _ in range(2)]
    pids = []
    for job_id in jobs:
        deadline = time.monotonic() + 20
        while (answer := ask(overrunning_explorer, "GET", f"/api/jobs/{job_id}")[1])["state"] in ("queued", "running"):
            assert time.monotonic() < deadline, "the job outlived its deadline"
        assert answer["state"] == "failed"
        assert answer["error"].startswith("the solve took longer than the explorer allows (1 s) and was stopped")
        pids.append(overrunning_explorer.solver.get(job_id).pid)
    deadline = time.monotonic() + 5
    while any(running(pid) for pid in pids):
        assert time.monotonic() < deadline, "a solve past its deadline still runs"
        time.sleep(0.02)
    # The lane goes on: a job answered at once is answered.
    quick = body(base_unit=0.23, goal=4.6, loss_limit=9.2, **({"chips": [0.23]} if kind == "pick" else {}))
    assert solved(overrunning_explorer, kind, quick, timeout=30)["result"] == {"quick": kind}


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the explorer's processes from /proc")
def test_a_job_is_cancelled_even_after_the_fork_server_was_killed(settings_dir):
    proc, address = start_explorer_process(settings_dir)
    pid = None
    try:
        still_serving(address)
        forkserver = forkserver_of(proc.pid)
        assert forkserver is not None
        # Tens of seconds (ratio 10,000, no table limit to speak of): it runs on through the test.
        long = body(base_unit=0.01, balance=100, goal=50, loss_limit=50, table_limit=100000)
        status, answer = ask(address, "POST", "/api/figures", long)
        assert status == 202
        deadline = time.monotonic() + 10
        while not (jobs := children_of(forkserver)):
            assert time.monotonic() < deadline, "the solve did not start"
            time.sleep(0.02)
        (pid,) = jobs
        os.kill(forkserver, signal.SIGKILL)
        while running(forkserver):
            time.sleep(0.02)
        # A new job: multiprocessing then records the first job's process as ended (255).
        still_serving(address)
        status, cancelled = ask(address, "POST", f"/api/jobs/{answer['job']}/cancel", {})
        assert status == 200 and cancelled["state"] == "cancelled"
        deadline = time.monotonic() + 5
        while running(pid):
            assert time.monotonic() < deadline, "the cancelled solve still runs"
            time.sleep(0.02)
    finally:
        proc.kill()
        proc.communicate()
        if pid is not None and running(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the explorer's processes from /proc")
def test_no_process_of_the_explorer_outlives_its_server_killed_during_heavy_solves(settings_dir):
    proc, address = start_explorer_process(settings_dir)
    try:
        still_serving(address)
        forkserver = forkserver_of(proc.pid)
        for limit in (500, 499):  # two solves of some 35 s each, both running
            status, _ = ask(address, "POST", "/api/figures", dict(LONGER_THAN_THE_STOP, table_limit=limit))
            assert status == 202
        deadline = time.monotonic() + 30
        while len(children_of(forkserver)) < 2:
            assert time.monotonic() < deadline, "the solves did not start"
            time.sleep(0.02)
        everyone = children_of(proc.pid) | children_of(forkserver)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
        # Each ends at once; the fork server's own exit can take seconds on a busy machine
        # (under the sanitizers it checks its whole heap for leaks as it goes).
        deadline = time.monotonic() + 30
        while (left := {pid for pid in everyone if running(pid)}) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert left == set(), "still running 30 seconds after the server's end"
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
