"""The explorer's solves, each in a process of its own, on the standard library's
multiprocessing.

Every job is a fresh `multiprocessing.Process` of the "forkserver" context: a server
process, started once, has the odds module, numpy and the explorer's figures imported
(`set_forkserver_preload`), and forks a child of itself for every job, which starts warm
and has nothing of the server's threads. The job's answer, and its progress on the way,
come back over a `Pipe`; a thread of the server per job waits on it (it never solves).
So:

- a job never holds up the server: the server's threads only wait on a reply;
- a job that is no longer wanted (the player typed on) is ended at once: its process is
  sent SIGKILL by its pid (not through `Process.kill()`, which sends nothing once the fork
  server is gone and multiprocessing has recorded an exit code), though a solve of the
  odds module, once started, cannot be stopped inside its process;
- a job that runs past its lane's deadline is ended the same way and answered with a
  sentence that says so, so that no solve holds its lane for good;
- a solve that brings its process down costs that job alone: its pipe ends without an
  answer, and `exitcode` names the signal ("the solver stopped (SIGABRT) on these
  settings"); memory a solve has spoilt dies with its process;
- no job outlives its server, however the server ends (SIGKILL included): every job
  holds the reading end of a pipe whose only writing end is the server's, and ends
  itself once that pipe ends (the fork server and multiprocessing's resource tracker
  end by themselves when the server does);
- a job whose answer the page has stopped asking for (the page was closed) is
  cancelled after UNASKED seconds.

The solver knows nothing of what a job computes: it is given `run(kind, settings,
report)` (a function the child can import by name) and runs it in the child; `report
(progress, partial)` sends parts of the answer on the way. Each kind of job belongs to a
lane with its own number of jobs at a time, so that a quick answer never waits behind a
long one. concurrent.futures' pools would serve the jobs, but not the ending of one
that runs: their workers are kept for the next job, and killing one breaks the pool.

Where there is no fork (Windows) the context is "spawn": the same, each job a new
interpreter that imports the figures itself.
"""

import collections
import contextlib
import itertools
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator, Mapping
from typing import Any

# Imported once by the fork server, so that every job's process has them: the odds
# module and numpy, and the module of `run` (given to the Solver). A job's process also
# runs the main module again (as multiprocessing does); where that is a tool run with
# -m, the Solver is given its name to import once too.
PRELOAD = ["numpy", "numpy.fft", "tarvolen_odds"]

# The seconds a job may run where its lane has no deadline of its own.
DEADLINE = 300.0
# A running job whose answer no one has asked for in this many seconds is cancelled
# (the page asks every quarter second while it waits).
UNASKED = 10.0

Run = Callable[[str, dict[str, Any], Callable[[float, list[Any]], None]], Any]


def _context(preload: list[str]) -> Any:
    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(preload)
        return context
    return multiprocessing.get_context("spawn")


def _end_with(server: multiprocessing.connection.Connection) -> None:
    """Ends this process once the server's end of the pipe has closed: the server has
    ended, however it ended, and with it every reason to solve."""
    try:
        server.recv()
    except (EOFError, OSError):
        pass
    os._exit(1)


def _job_main(
    run: Run,
    kind: str,
    settings: dict[str, Any],
    conn: multiprocessing.connection.Connection,
    server: multiprocessing.connection.Connection,
) -> None:
    """A job's process: runs it, sends its progress and then its answer or its error."""
    threading.Thread(target=_end_with, args=(server,), daemon=True).start()
    # A Ctrl-C at the terminal is the server's to take: it then ends its jobs.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # What a solve prints is no one's: its answer goes through `conn`. Standard output
    # is the fork server's, which may be a pipe no one reads any more (a write to it
    # would then fail the job); standard error stays, for what the interpreter says.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)

    def report(progress: float, partial: list[Any]) -> None:
        conn.send({"progress": progress, "partial": partial})

    try:
        conn.send({"result": run(kind, settings, report)})
    except (ValueError, MemoryError) as e:
        conn.send({"error": str(e) or type(e).__name__})
    except Exception as e:  # an answer of the solver's own making, never a silent end
        conn.send({"error": f"the solve failed: {type(e).__name__}: {e}"})
    finally:
        conn.close()


def _stopped(exitcode: int | None) -> str:
    """Why a job's process ended without an answer, from its exitcode."""
    if exitcode is not None and exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
    else:
        name = f"exit status {exitcode}"
    return f"the solver stopped ({name}) on these settings"


class Job:
    """One answer being worked out: its state, the parts done so far, and the
    answer or the error once there."""

    def __init__(self, job_id: str, kind: str, settings: dict[str, Any]) -> None:
        self.id, self.kind, self.settings = job_id, kind, settings
        self.state = "queued"  # queued, running, done, failed, cancelled
        self.progress = 0.0
        self.partial: list[Any] = []
        self.result: Any = None
        self.error: str | None = None
        self.created = time.monotonic()
        self.asked = self.created  # when its answer was last asked for
        self.started: float | None = None
        self.finished: float | None = None
        self.done = threading.Event()
        self.process: Any = None  # the job's process while it runs
        # Set once its pipe has ended: the process is gone, and its pid may be another's.
        self.exited = False

    @property
    def pid(self) -> int | None:
        return None if self.process is None else self.process.pid

    def view(self) -> dict[str, Any]:
        """What the page is told of the job."""
        out: dict[str, Any] = {"job": self.id, "kind": self.kind, "state": self.state, "progress": self.progress}
        if self.state == "done":
            out["result"] = self.result
        elif self.state in ("failed", "cancelled"):
            out["error"] = self.error
        else:
            out["partial"] = list(self.partial)
        if self.started is not None:
            out["seconds"] = round((self.finished or time.monotonic()) - self.started, 4)
        return out


class Busy(Exception):
    """Too many jobs are waiting: the request is refused rather than queued."""


class Solver:
    """The jobs and their processes. `lanes` maps each kind of job to its lane, and
    `caps` each lane to the jobs it runs at a time; a lane named earlier in `caps` starts
    its jobs first. Finished jobs are kept `keep_seconds` for the page to collect.
    `preload`: more modules for the fork server to import once. The fork server is one
    per process: the first Solver's preload is the one it keeps. `deadlines`: the seconds
    a job of each lane may run (DEADLINE where a lane is not named) before its process is
    killed and the job answered that it took too long."""

    def __init__(
        self,
        run: Run,
        lanes: Mapping[str, str],
        caps: Mapping[str, int],
        waiting: int = 32,
        keep_seconds: float = 120.0,
        preload: tuple[str, ...] = (),
        deadlines: Mapping[str, float] | None = None,
    ) -> None:
        self.run, self.lanes, self.caps = run, dict(lanes), dict(caps)
        self.deadlines = dict(deadlines or {})
        self.waiting_cap, self.keep_seconds = waiting, keep_seconds
        self.context = _context([*PRELOAD, run.__module__, *preload])
        self.lock = threading.Lock()
        self.jobs: dict[str, Job] = {}
        self.queue: collections.deque[Job] = collections.deque()
        self.running: set[str] = set()
        self.ids = itertools.count(1)
        self.closed = False
        # The jobs' watch on the server: they read `alive`, which ends only when the
        # server's `self.lifeline` closes (its only writing end, never passed on).
        self.alive, self.lifeline = self.context.Pipe(duplex=False)
        # The fork server starts with the first process: here, so that the first job
        # of the page finds it ready.
        warm = self.context.Process(target=_nothing, daemon=True)
        with _single_threaded_numpy():
            warm.start()
        warm.join()

    def submit(self, kind: str, settings: dict[str, Any]) -> Job:
        with self.lock:
            self._forget_old()
            if self.closed:
                raise Busy("the explorer is stopping")
            if sum(j.state in ("queued", "running") for j in self.jobs.values()) >= self.waiting_cap:
                raise Busy("the explorer is busy with earlier requests; try again in a moment")
            job = Job(f"{kind[0]}{next(self.ids)}", kind, settings)
            self.jobs[job.id] = job
            self.queue.append(job)
            self._start_next()
            return job

    def get(self, job_id: str) -> Job | None:
        with self.lock:
            job = self.jobs.get(job_id)
            if job is not None:
                job.asked = time.monotonic()
            return job

    def cancel(self, job_id: str) -> Job | None:
        with self.lock:
            job = self.jobs.get(job_id)
            if job is None or job.state not in ("queued", "running"):
                return job
            if job.state == "queued":
                self.queue.remove(job)
            self._end(job, "cancelled", error="cancelled: a newer request took its place")
            self._start_next()
            return job

    def close(self) -> None:
        """Ends every job and its process."""
        with self.lock:
            self.closed = True
            self.queue.clear()
            ended = [job for job in self.jobs.values() if job.state in ("queued", "running")]
            for job in ended:
                self._end(job, "cancelled", error="the explorer stopped")
        for job in ended:
            if job.process is not None:
                job.process.join(5)
        self.lifeline.close()

    # -- under the lock

    def _lane_full(self, lane: str) -> bool:
        return sum(self.lanes[self.jobs[i].kind] == lane for i in self.running) >= self.caps[lane]

    def _start_next(self) -> None:
        order = list(self.caps)
        for job in sorted(self.queue, key=lambda j: order.index(self.lanes[j.kind])):
            if self.closed or self._lane_full(self.lanes[job.kind]):
                continue
            self.queue.remove(job)
            self._start(job)

    def _start(self, job: Job) -> None:
        receiving, sending = self.context.Pipe(duplex=False)
        process = self.context.Process(
            target=_job_main,
            args=(self.run, job.kind, job.settings, sending, self.alive),
            daemon=True,
            name=f"solve-{job.id}",
        )
        job.state, job.started = "running", time.monotonic()
        try:
            process.start()
        except OSError as e:
            self._end(job, "failed", error=f"the solver could not start a process: {e.strerror or e}")
            return
        finally:
            sending.close()
        job.process = process
        self.running.add(job.id)
        threading.Thread(target=self._watch, args=(job, receiving), daemon=True, name=f"explorer-{job.id}").start()

    def deadline(self, kind: str) -> float:
        """The seconds a job of this kind may run."""
        return self.deadlines.get(self.lanes[kind], DEADLINE)

    def _kill(self, job: Job) -> None:
        """Ends the job's process by its pid, whatever exit code multiprocessing has
        recorded for it (255 once the fork server's pipe has closed)."""
        if job.process is None or job.exited or job.process.pid is None:
            return
        # Windows has no SIGKILL: there os.kill ends the process (TerminateProcess) for any
        # signal but the console's, and a process already gone is an OSError, not ESRCH.
        with contextlib.suppress(OSError):
            os.kill(job.process.pid, getattr(signal, "SIGKILL", signal.SIGTERM))

    def _end(self, job: Job, state: str, result: Any = None, error: str | None = None) -> None:
        if state == "cancelled" and job.state == "running":
            self._kill(job)
        self.running.discard(job.id)
        job.state, job.result, job.error = state, result, error
        job.finished = time.monotonic()
        job.partial = []
        job.done.set()

    def _forget_old(self) -> None:
        now = time.monotonic()
        for job_id, job in list(self.jobs.items()):
            if job.finished is not None and now - job.finished > self.keep_seconds:
                del self.jobs[job_id]

    # -- a thread per job: waits on its process

    def _watch(self, job: Job, conn: multiprocessing.connection.Connection) -> None:
        """Takes the job's progress and answer as they come; once its process has ended,
        starts the next jobs."""
        answered = False
        limit = self.deadline(job.kind)
        assert job.started is not None  # _start sets it before this thread begins
        try:
            while not answered:
                left = job.started + limit - time.monotonic()
                if not conn.poll(max(0.0, min(left, 1.0))):
                    with self.lock:
                        if job.state != "running":
                            break
                        if left <= 0:
                            print(f"explorer: a {job.kind} job ran past {limit:g} s", file=sys.stderr, flush=True)
                            self._kill(job)
                            self._end(job, "failed", error=_too_long(limit))
                            break
                        if time.monotonic() - job.asked > UNASKED:
                            self._end(job, "cancelled", error="cancelled: no one asked for its answer any more")
                            break
                    continue
                message = conn.recv()
                with self.lock:
                    if job.state != "running":
                        break  # cancelled: what it still sends is no one's
                    if "progress" in message:
                        job.progress = message["progress"]
                        job.partial.extend(message["partial"])
                        continue
                    answered = True
                    if "result" in message:
                        job.progress = 1.0
                        self._end(job, "done", result=message["result"])
                    else:
                        self._end(job, "failed", error=message["error"])
        except (EOFError, OSError):
            with self.lock:
                job.exited = True  # the process ended without an answer
        finally:
            conn.close()
        job.process.join()
        with self.lock:
            self.running.discard(job.id)
            if job.state == "running":
                why = _stopped(job.process.exitcode)
                print(f"explorer: a {job.kind} job ended without an answer: {why}", file=sys.stderr, flush=True)
                self._end(job, "failed", error=why)
            self._start_next()


def _too_long(seconds: float) -> str:
    return (
        f"the solve took longer than the explorer allows ({seconds:g} s) and was stopped; a larger "
        f"base unit, or a smaller goal or loss limit, helps"
    )


def _nothing() -> None:
    pass


# numpy's BLAS starts a pool of threads as it is imported; the fork server, which forks
# every job, is to have none (a fork copies only the thread that calls it, and a lock
# another thread held stays locked in the child).
ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


@contextlib.contextmanager
def _single_threaded_numpy() -> Iterator[None]:
    """The environment of a fork server started in the block: numpy's pools of one thread."""
    before = {name: os.environ.get(name) for name in ONE_THREAD}
    os.environ.update(ONE_THREAD)
    try:
        yield
    finally:
        for name, value in before.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
