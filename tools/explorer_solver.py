"""The explorer's solves, in a process of their own.

`Solver` (used by the server) starts this file as a worker process and talks to it in
JSON lines over its standard input and output. The worker has the odds module and
numpy loaded once; for every job it forks a child that solves and writes its lines
back through a pipe of its own, which the worker passes on whole. So:

- a job never holds up the server: the server's threads only wait on a reply;
- a job that is no longer wanted (the player typed on) is ended at once, though a
  solve of the odds module, once started, cannot be stopped inside its process;
- a solve that brings its process down (the odds module's distribution can write
  past its table on some settings) costs that job alone: the worker reports
  "the solver stopped" and goes on; memory a solve has spoilt dies with its child.

The worker forks only while it has a single thread (numpy's thread pools are held to
one thread). Where there is no fork (Windows) the worker solves one job after another
itself, and the server starts a new worker if one dies.

Lines to the worker: {"id": ..., "kind": "figures"|"map"|"chips", "settings": {...}}
and {"cancel": id}. Lines from it: {"id", "progress", "partial"} while a job runs, then
{"id", "result"} or {"id", "error"}.
"""

import collections
import itertools
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

# The work tree, where the worker finds the tools package.
WORK_TREE = Path(__file__).resolve().parent.parent
WARM_UP = {"base_unit": 100, "balance": 10000, "goal": 2000, "loss_limit": 2000, "table_limit": 2500, "sessions": 10}


# ---------------------------------------------------------------- the worker process


def _emit(fd, message):
    data = (json.dumps(message, allow_nan=False) + "\n").encode()
    while data:
        data = data[os.write(fd, data) :]


def _solve(job, fd):
    """Runs one job, writing its lines to `fd`."""
    from tools import explorer_figures

    def report(progress, partial):
        _emit(fd, {"id": job["id"], "progress": progress, "partial": partial})

    try:
        result = explorer_figures.run(job["kind"], job["settings"], report, why=job.get("without_distribution"))
        _emit(fd, {"id": job["id"], "result": result})
    except (ValueError, MemoryError) as e:
        _emit(fd, {"id": job["id"], "error": str(e) or type(e).__name__})
    except Exception as e:  # an answer of the worker's own making, never a silent end
        _emit(fd, {"id": job["id"], "error": f"the solve failed: {type(e).__name__}: {e}"})


class _Child:
    def __init__(self, job, pid, fd):
        self.job, self.job_id, self.pid, self.fd = job, job["id"], pid, fd
        self.buffer = b""
        self.answered = False
        self.cancelled = False
        self.exact = None  # an exact(...) answer the job reported before its distribution


def _forward(out_fd, child, data):
    """Passes a child's complete lines on; notes when it has given its answer."""
    child.buffer += data
    *lines, child.buffer = child.buffer.split(b"\n")
    for line in lines:
        if not line:
            continue
        message = json.loads(line)
        if "result" in message or "error" in message:
            child.answered = True
        for part in message.get("partial", ()):
            if "exact" in part:
                child.exact = part["exact"]
        if not child.cancelled:
            os.write(out_fd, line + b"\n")


def _signal_name(status):
    if not os.WIFSIGNALED(status):
        return f"exit status {os.waitstatus_to_exitcode(status)}"
    number = os.WTERMSIG(status)
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _why_stopped(status):
    return f"the solver stopped ({_signal_name(status)}) on these settings"


def worker_main(stdin=None, stdout=None):
    """The worker's loop: jobs in, lines out, until its input ends."""
    in_fd = sys.stdin.fileno() if stdin is None else stdin
    if stdout is None:
        # The lines to the server keep a descriptor of their own; anything else that
        # writes to standard output (here or in a child) goes to standard error.
        out_fd = os.dup(sys.stdout.fileno())
        os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    else:
        out_fd = stdout
    from tools import explorer_figures

    # Loaded and used once, so that every child starts warm (numpy's first transforms
    # set up plans, which the children would each make again). A setting whose
    # distribution cannot overrun its table, small enough to solve on one thread: the
    # worker's own memory stays sound and it has one thread when it forks.
    explorer_figures.figures(WARM_UP)
    forking = hasattr(os, "fork")
    children = {}  # pipe fd -> _Child
    by_job = {}  # job id -> _Child
    pending = b""
    open_input = True
    while open_input or children:
        readable = list(children) + ([in_fd] if open_input else [])
        ready, _, _ = select.select(readable, [], []) if forking else ([in_fd], [], [])
        for fd in ready:
            if fd == in_fd:
                data = os.read(in_fd, 65536)
                if not data:
                    open_input = False
                    for child in children.values():  # the server is gone: so are its jobs
                        child.cancelled = True
                        _kill(child.pid)
                    continue
                pending += data
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    if not line.strip():
                        continue
                    message = json.loads(line)
                    if "cancel" in message:
                        child = by_job.get(message["cancel"])
                        if child is not None:
                            child.cancelled = True
                            _kill(child.pid)
                    elif forking:
                        child = _start_child(message)
                        children[child.fd] = child
                        by_job[child.job_id] = child
                    else:
                        _solve(message, out_fd)
                continue
            child = children[fd]
            data = os.read(fd, 65536)
            if data:
                _forward(out_fd, child, data)
                continue
            os.close(fd)
            del children[fd]
            by_job.pop(child.job_id, None)
            _, status = os.waitpid(child.pid, 0)
            if child.answered or child.cancelled:
                continue
            job = child.job
            _log(f"a {job['kind']} solve stopped ({_signal_name(status)}) on {_amounts(job['settings'])}")
            if job["kind"] == "figures" and "without_distribution" not in job:
                # The distribution is the part of the figures that may bring a process
                # down: the figures one exact solve gives are answered without it, from
                # the exact answer the job gave before, or solved again.
                why = (
                    f"the exact distribution stopped its process on these settings ({_signal_name(status)}); "
                    f"the figures that need it are left out"
                )
                if child.exact is not None:
                    result = explorer_figures.figures_without_distribution(job["settings"], why, child.exact)
                    _emit(out_fd, {"id": job["id"], "result": result})
                    continue
                child = _start_child(dict(job, without_distribution=why))
                children[child.fd] = child
                by_job[child.job_id] = child
            else:
                _emit(out_fd, {"id": child.job_id, "error": _why_stopped(status)})


def _log(text):
    print(f"explorer solver: {text}", file=sys.stderr, flush=True)


def _amounts(s):
    return ", ".join(
        f"{k.replace('_', ' ')} {v / 100:g}"
        for k, v in s.items()
        if k in ("base_unit", "balance", "goal", "loss_limit")
    )


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _start_child(job):
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: solve, write, and leave without any of the parent's clean-up
        status = 0
        try:
            os.close(read_fd)
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            # The C library's own words on a heap it found spoilt would land on the
            # server's terminal: the worker says in one line what stopped instead.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.close(devnull)
            _solve(job, write_fd)
        except BaseException:
            status = 1
        finally:
            os._exit(status)
    os.close(write_fd)
    return _Child(job, pid, read_fd)


# ---------------------------------------------------------------- the server's side


class Job:
    """One answer being worked out: its state, the parts done so far, and the
    answer or the error once there."""

    def __init__(self, job_id, kind, settings):
        self.id, self.kind, self.settings = job_id, kind, settings
        self.state = "queued"  # queued, running, done, failed, cancelled
        self.progress = 0.0
        self.partial = []
        self.result = None
        self.error = None
        self.created = time.monotonic()
        self.started = None
        self.finished = None
        self.done = threading.Event()

    def view(self):
        """What the page is told of the job."""
        out = {"job": self.id, "kind": self.kind, "state": self.state, "progress": self.progress}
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
    """The worker process and the jobs given to it. Up to `running` figures solve at a
    time (the machine's cores), and beside them one map or chip list at a time, so
    that the figures of a change never wait behind a map. Finished jobs are kept
    `keep_seconds` for the page to collect."""

    def __init__(self, running=2, waiting=32, keep_seconds=120.0, worker=None):
        self.running_cap, self.waiting_cap, self.keep_seconds = running, waiting, keep_seconds
        # The worker's command line: this file's worker loop, or one that runs it
        # after preparing something of its own.
        self.worker = worker or [sys.executable, "-m", "tools.explorer_solver", "--worker"]
        self.lock = threading.Lock()
        self.jobs = {}
        self.queue = collections.deque()
        self.running = set()
        self.ids = itertools.count(1)
        self.process = None
        self.closed = False
        self.broken = None  # why no worker could be kept running
        self.starts = collections.deque(maxlen=4)
        self._start_worker()

    def _start_worker(self):
        self.starts.append(time.monotonic())
        env = dict(
            os.environ,
            OPENBLAS_NUM_THREADS="1",
            OMP_NUM_THREADS="1",
            MKL_NUM_THREADS="1",
            PYTHONPATH=os.pathsep.join(filter(None, [str(WORK_TREE), os.environ.get("PYTHONPATH")])),
        )
        # A session of its own: a Ctrl-C at the terminal reaches the server only, which
        # then ends the worker by closing its input.
        extra = {"start_new_session": True} if os.name == "posix" else {}
        self.process = subprocess.Popen(self.worker, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, **extra)
        threading.Thread(target=self._read, args=(self.process,), daemon=True, name="explorer-solver-reader").start()

    def submit(self, kind, settings):
        with self.lock:
            self._forget_old()
            if self.broken:
                raise Busy(self.broken)
            if sum(j.state in ("queued", "running") for j in self.jobs.values()) >= self.waiting_cap:
                raise Busy("the explorer is busy with earlier requests; try again in a moment")
            job = Job(f"{kind[0]}{next(self.ids)}", kind, settings)
            self.jobs[job.id] = job
            if kind == "figures":
                self.queue.appendleft(job)
            else:
                self.queue.append(job)
            self._start_next()
            return job

    def get(self, job_id):
        with self.lock:
            return self.jobs.get(job_id)

    def cancel(self, job_id):
        with self.lock:
            job = self.jobs.get(job_id)
            if job is None or job.state not in ("queued", "running"):
                return job
            if job.state == "running":
                self._send({"cancel": job.id})
                self.running.discard(job.id)
            else:
                self.queue.remove(job)
            self._finish(job, "cancelled", error="cancelled: a newer request took its place")
            self._start_next()
            return job

    def close(self):
        """Ends every job and the worker (closing its input ends it and its children)."""
        with self.lock:
            self.closed = True
            for job in list(self.jobs.values()):
                if job.state in ("queued", "running"):
                    self._finish(job, "cancelled", error="the explorer stopped")
            process = self.process
        try:
            process.stdin.close()
        except OSError:
            pass
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    # -- under the lock

    def _may_start(self, job):
        kinds = [self.jobs[i].kind == "figures" for i in self.running]
        if job.kind == "figures":
            return sum(kinds) < self.running_cap
        return kinds.count(False) < 1

    def _start_next(self):
        for job in list(self.queue):
            if not self._may_start(job):
                continue
            self.queue.remove(job)
            job.state, job.started = "running", time.monotonic()
            self.running.add(job.id)
            self._send({"id": job.id, "kind": job.kind, "settings": job.settings})

    def _send(self, message):
        try:
            self.process.stdin.write((json.dumps(message) + "\n").encode())
            self.process.stdin.flush()
        except (OSError, ValueError):
            pass  # the worker has died: its reader answers for the jobs it held

    def _finish(self, job, state, result=None, error=None):
        job.state, job.result, job.error = state, result, error
        job.finished = time.monotonic()
        job.partial = []
        job.done.set()

    def _forget_old(self):
        now = time.monotonic()
        for job_id in [
            i for i, j in self.jobs.items() if j.finished is not None and now - j.finished > self.keep_seconds
        ]:
            del self.jobs[job_id]

    # -- the reader thread

    def _read(self, process):
        for line in process.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue  # not a line of the worker's: its own lines are whole JSON objects
            with self.lock:
                job = self.jobs.get(message.get("id"))
                if job is None or job.state != "running":
                    continue
                if "progress" in message:
                    job.progress = message["progress"]
                    job.partial.extend(message.get("partial", []))
                    continue
                self.running.discard(job.id)
                if "result" in message:
                    job.progress = 1.0
                    self._finish(job, "done", result=message["result"])
                else:
                    self._finish(job, "failed", error=message["error"])
                self._start_next()
        # The worker is gone: what it held fails, and a new one takes over.
        process.wait()
        with self.lock:
            if process is not self.process or self.closed:
                return
            for job_id in list(self.running):
                self._finish(self.jobs[job_id], "failed", error="the solver process stopped on these settings")
            self.running.clear()
            if len(self.starts) == self.starts.maxlen and time.monotonic() - self.starts[0] < 60:
                self.broken = "the solver process keeps stopping; restart the explorer"
                for job in list(self.queue):
                    self._finish(job, "failed", error=self.broken)
                self.queue.clear()
                return
            self._start_worker()
            self._start_next()


def run_worker():
    """The worker process's start: Ctrl-C is the server's to take."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    worker_main()


if __name__ == "__main__" and sys.argv[1:] == ["--worker"]:
    run_worker()
