"""Shared fixtures: the stand-in host on the path, and recording doubles of the host.

Every host call made through a double lands in one trace of (operation, arguments),
so a test can assert on the order of host calls where that order is the behaviour.
"""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

from tarvolen_tools import standin

standin.install()
import Tarvolen  # noqa: E402  (loads once per process, with the stand-in host)

# The explorer's fixtures (a served explorer and its variants), for its test files.
pytest_plugins = ["explorer_support"]

ROOT = Path(__file__).resolve().parent.parent
# A folder with the stand-in host's modules under the host's own names, for fresh
# interpreters; the stand-in host's page files.
HOST_DIR = ROOT / "tests" / "host_modules"
PAGE_DIR = ROOT / "tarvolen_tools" / "standin" / "page"


class Answers:
    """What a recording double answers: a value, a list consumed one per call
    (its last item repeats), or a callable given the call's arguments."""

    def __init__(self, table):
        self.table = dict(table)

    def answer(self, op, args, kwargs):
        spec = self.table.get(op)
        if callable(spec):
            return spec(*args, **kwargs)
        if isinstance(spec, Script):
            return spec.next()
        return spec


class Script:
    """A scripted sequence of answers; the last answer repeats once used up."""

    def __init__(self, *items):
        self.items = list(items)
        self.used = 0

    def next(self):
        item = self.items[min(self.used, len(self.items) - 1)]
        self.used += 1
        if isinstance(item, BaseException):
            raise item
        return item


class RecordingModule(types.ModuleType):
    """A module whose every attribute is an operation that records its calls."""

    def __init__(self, name, trace, answers):
        super().__init__(name)
        self._trace = trace
        self._answers = answers

    def __getattr__(self, op):
        if op.startswith("__"):
            raise AttributeError(op)

        def operation(*args, **kwargs):
            self._trace.append((op, args) if not kwargs else (op, args, kwargs))
            return self._answers.answer(op, args, kwargs)

        operation.__name__ = op
        return operation


class RecordingWindow:
    def __init__(self, trace, args):
        self._trace = trace
        trace.append(("LiveGraph", args))

    def update_graph(self, *args):
        # The lists are copied: the session goes on appending to them.
        self._trace.append(("update_graph", tuple(list(a) if isinstance(a, list) else a for a in args)))

    def keep_alive(self):
        self._trace.append(("keep_alive", ()))

    def run(self):
        self._trace.append(("run", ()))


class VirtualClock(types.ModuleType):
    """Stands in for the module's `time`: sleeps are recorded and advance a virtual clock."""

    def __init__(self, trace, start=1000.0):
        super().__init__("time")
        self._trace = trace
        self.now = start

    def sleep(self, seconds):
        self._trace.append(("sleep", (seconds,)))
        self.now += seconds

    def time(self):
        return self.now


class RecordingHost:
    def __init__(self, monkeypatch):
        self.trace = []
        self.answers = Answers({})
        self.brisko = RecordingModule("Brisko", self.trace, self.answers)
        self.percentages = RecordingModule("Percentages", self.trace, self.answers)
        self.live_graph = types.ModuleType("Live_Graph")
        self.live_graph.LiveGraph = lambda *args: RecordingWindow(self.trace, args)
        self.clock = VirtualClock(self.trace)
        monkeypatch.setattr(Tarvolen, "Brisko", self.brisko)
        monkeypatch.setattr(Tarvolen, "Percentages", self.percentages)
        monkeypatch.setattr(Tarvolen, "Live_Graph", self.live_graph)
        monkeypatch.setattr(Tarvolen, "time", self.clock)

    def answer(self, **table):
        self.answers.table.update(table)

    def calls(self, *ops):
        """The trace, restricted to the named operations (all when none named)."""
        return [c for c in self.trace if not ops or c[0] in ops]

    def ops(self, *ops):
        return [c[0] for c in self.calls(*ops)]


@pytest.fixture
def host(monkeypatch):
    return RecordingHost(monkeypatch)


@pytest.fixture
def tarvolen():
    return Tarvolen


@pytest.fixture(scope="session")
def native_checks():
    """The test build's helper module (_tarvolen_checks), built beside the probe
    modules that claim another interpreter version."""
    probe_dir = os.environ.get("TARVOLEN_PROBE_DIR")
    if not probe_dir:
        pytest.skip("needs the test build's helper module")
    return import_from(probe_dir, "_tarvolen_checks")


def import_from(folder, name):
    """The extension module `name` loaded from `folder`, whatever the path holds; once
    per process, as an import would (later calls return the same module)."""
    if name in sys.modules:
        return sys.modules[name]
    finder = importlib.machinery.FileFinder(
        str(folder), (importlib.machinery.ExtensionFileLoader, importlib.machinery.EXTENSION_SUFFIXES)
    )
    spec = finder.find_spec(name)
    if spec is None:
        raise ImportError(f"no module {name} in {folder}")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def python_env(env=None, extra_path=()):
    """The environment of a fresh interpreter: this one's, with the stand-in host on the
    path. A sanitizer run keeps its own build of the modules (and its preloaded
    runtime) behind whatever the test puts first."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([*map(str, extra_path), str(HOST_DIR), str(ROOT)])
    full_env.update(env or {})
    module_dir = os.environ.get("TARVOLEN_MODULE_DIR")
    if module_dir:
        full_env["PYTHONPATH"] += os.pathsep + module_dir
    return full_env


def run_python(code, *, cwd=None, env=None, extra_path=(), check=True, timeout=120, **popen):
    """Runs code in a fresh interpreter (the venv's), with the stand-in host on the path."""
    full_env = python_env(env, extra_path)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
        **popen,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


WINDOWS = sys.platform == "win32"


def lock_path(folder, job):
    """Where the modules keep the lock of a host folder for a job ("install",
    "settings"): in the system's temporary folder, named after the folder's identity."""
    import hashlib
    import tempfile

    status = os.stat(folder)
    key = f"{status.st_dev}-{status.st_ino}" if status.st_ino else os.path.normcase(os.path.realpath(folder))
    digest = hashlib.sha256(os.fsencode(key)).hexdigest()[:32]
    return Path(tempfile.gettempdir()) / f"tarvolen-{job}-{digest}.lock"


# A process that holds a folder's lock the way the modules take it (flock on POSIX,
# the first byte on Windows) until a line arrives on its standard input.
LOCK_HOLDER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT | getattr(os, "O_BINARY", 0), 0o666)
if sys.platform == "win32":
    import msvcrt
    msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
else:
    import fcntl
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
sys.stdin.readline()
"""


# What may stand where a lock file belongs, each refused with a clear error.
OBSTACLES = {
    "folder": lambda path: path.mkdir(),
    "link": lambda path: path.symlink_to(path.with_name(path.name + ".elsewhere")),
    "fifo": lambda path: os.mkfifo(path),
}


def obstacle_cases():
    return [
        pytest.param(
            kind,
            id=kind,
            marks=[]
            if kind == "folder"
            else [pytest.mark.skipif(WINDOWS, reason=f"POSIX only: a {kind} in its place")],
        )
        for kind in OBSTACLES
    ]


def place_obstacle(path, kind):
    remove_obstacle(path)
    OBSTACLES[kind](path)


def remove_obstacle(path):
    if path.is_dir() and not path.is_symlink():
        path.rmdir()
    elif os.path.lexists(path):
        path.unlink()
    path.with_name(path.name + ".elsewhere").unlink(missing_ok=True)


def hold_lock(path):
    """Starts a LOCK_HOLDER on `path`; returns it once it holds the lock (write a line
    to its stdin to let go)."""
    holder = subprocess.Popen(
        [sys.executable, "-c", LOCK_HOLDER, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert holder.stdout.readline() == "held\n"
    return holder


def let_go(holder, after=0.0):
    """Tells a holder process (hold_lock, or one waiting on a line) to let go, now or
    `after` seconds from now."""
    import threading

    def tell():
        holder.stdin.write("go\n")
        holder.stdin.flush()

    threading.Timer(after, tell).start() if after else tell()


def copy_installer(folder):
    """Puts a copy of the installer module into `folder` (its install run works on the
    page files beside it)."""
    shutil.copy(importlib.util.find_spec("Add_strategy_Tarvolen").origin, folder)


def installer_from(folder):
    """The installer module, imported from a copy in `folder`, where its install run
    finds no page files. It loads once per process: later calls return the same module."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    copy_installer(folder)
    return import_from(folder, "Add_strategy_Tarvolen")
