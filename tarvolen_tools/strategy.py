"""Sessions played by the strategy module's own code, for the risk report: the live
session (`Tarvolen_Strategy`) on the stand-in host's simulated table, with the balance
it keeps spin by spin; the simulated session (`Tarvolen_Simulator`) on a seeded wheel;
and the context managers that swap the module's globals for that time and put them
back. No rule of the session is written here: the module plays, this only watches.
"""

import contextlib
import importlib
import io
import itertools
import math
import random
import tempfile
import time
import types
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TypeVar

import numpy as np

from tarvolen_tools import contract, standin
from tarvolen_tools.standin import Brisko, simtable

# The strategy module imports the host's modules by name as it loads: the stand-ins,
# unless the host's own (or a test's doubles) are there already.
standin.install()
Tarvolen: Any = importlib.import_module("Tarvolen")

T = TypeVar("T")


class TooLong(Exception):
    """The report ran past its time while it played sessions (the simulator's wheel or
    the stand-in table's clock noticed it)."""


# The moment (time.monotonic()) the report must be done by; infinity outside time_limit.
_deadline = [math.inf]


@contextlib.contextmanager
def time_limit(seconds: float) -> Iterator[None]:
    """Sessions played inside it end with TooLong once `seconds` have passed: the wheel
    checks the time before each block of numbers it draws, the table's clock at every
    pause of a live session."""
    kept = _deadline[0]
    _deadline[0] = time.monotonic() + seconds
    try:
        yield
    finally:
        _deadline[0] = kept


def seconds_left() -> float:
    """What is left of the time limit (infinity outside one)."""
    return _deadline[0] - time.monotonic()


def check_time() -> None:
    if time.monotonic() > _deadline[0]:
        raise TooLong


class _TimedClock(simtable.VirtualClock):
    """The table's virtual clock, which also watches the report's real time."""

    def sleep(self, seconds: float) -> None:
        check_time()
        super().sleep(seconds)


def random_wheel(seed: int) -> types.ModuleType:
    """The wheel `random.Random(seed).randint(0, 36)` draws, spin for spin, served from C
    (the simulator calls it hundreds of millions of times). randint(0, 36) takes the top
    6 bits of one 32-bit word of the generator and draws again while they are 37 or more;
    getrandbits(32 * n) hands out the next n words in order."""
    rng = random.Random(seed)

    def numbers(words: int = 1 << 16) -> Iterator[bytes]:
        while True:
            check_time()
            top = np.frombuffer(rng.getrandbits(32 * words).to_bytes(4 * words, "little"), dtype="<u4") >> 26
            yield top[top < 37].astype(np.uint8).tobytes()

    module = types.ModuleType("Percentages")
    module.spin_wheel = itertools.chain.from_iterable(numbers()).__next__  # type: ignore[attr-defined]
    return module


@contextlib.contextmanager
def module_globals(**swaps: object) -> Iterator[None]:
    """The strategy module looks its host modules and its own functions up in its
    namespace when it calls them: these names stand in for that time, and the old
    ones are back afterwards, whatever happens."""
    old = {name: getattr(Tarvolen, name) for name in swaps}
    for name, value in swaps.items():
        setattr(Tarvolen, name, value)
    try:
        yield
    finally:
        for name, value in old.items():
            setattr(Tarvolen, name, value)


def seeded_wheel(seed: int) -> contextlib.AbstractContextManager[None]:
    """The simulator's wheel (`Tarvolen.Percentages`) is the seeded one for that time."""
    return module_globals(Percentages=random_wheel(seed))


class _Window:
    """Stands in for the live statistics window: keeps the balances the session shows."""

    def __init__(self, title: str, strategy: str, icon_path: object, initial_balance: float) -> None:
        self.balances = [initial_balance]

    def update_graph(self, strategy: str, counts: list, balances: list, stake: float) -> None:
        self.balances = list(balances)

    def keep_alive(self) -> None:
        pass

    def run(self) -> None:
        pass


@dataclass
class LiveSession:
    word: str  # the close's outcome word
    balances: list  # the balance at every graph point, then the final balance
    drawn: int = 0  # the spins the table drew during the session, staked or waited through

    def close_words(self, start: float) -> str:
        """The close's word with the money the session made beside it ("Tied, -14.00")."""
        return contract.with_money(self.word, round(self.balances[-1] - start, 2))


@contextlib.contextmanager
def _stand_in_table(table: simtable.Table, out: Path) -> Iterator[None]:
    """The stand-in host's operations act on `table`, and its records go to `out`; the
    host's own state is back afterwards."""
    kept = dict(Brisko._state)
    Brisko.attach(table, out, log=lambda *words: None)
    try:
        yield
    finally:
        Brisko._state.clear()
        Brisko._state.update(kept)


def play_live(
    base_unit: float,
    balance: float,
    goal: float,
    max_loss: float,
    mode: str,
    table_limit: float | None,
    seed: int,
    wait: int = 0,
    casino: str = "sim",
) -> LiveSession:
    """One live session of `Tarvolen_Strategy` on the stand-in table (its wheel seeded,
    its clock virtual, its records in a folder that is removed), Dozens, with the wait
    given (0: none). A session refuses some settings (ValueError)."""
    windows: list[_Window] = []

    def window(*args: object) -> _Window:
        windows.append(_Window(*args))  # type: ignore[arg-type]
        return windows[-1]

    clock = _TimedClock()
    limit = float("inf") if table_limit is None else table_limit
    table = simtable.Table(clock, seed=seed, chips=(0.01, 0.1, 1, 10, 100, 1000, 10000), limit=limit)
    with tempfile.TemporaryDirectory() as out, contextlib.ExitStack() as stack:
        stack.enter_context(_stand_in_table(table, Path(out)))
        stack.enter_context(module_globals(time=clock, Live_Graph=types.SimpleNamespace(LiveGraph=window)))
        stack.enter_context(contextlib.redirect_stdout(io.StringIO()))
        Tarvolen.Tarvolen_Strategy(
            casino, "report", "USD", base_unit, balance, goal, max_loss, ["Dozens", wait, mode], "", 1, True
        )
        record = Brisko.last_record() or {}
    drawn = len(table.results)
    balances = windows[-1].balances if windows else [balance]
    if record.get("balance") is not None and balances[-1] != record["balance"]:
        balances = [*balances, record["balance"]]
    return LiveSession(str(record.get("result")), balances, drawn)


def live_sessions(
    sessions: int,
    seed: int,
    base_unit: float,
    balance: float,
    goal: float,
    max_loss: float,
    *,
    mode: str,
    table_limit: float | None,
) -> Iterator[LiveSession]:
    """`sessions` live sessions, the table of the k-th seeded with seed + k."""
    for k in range(sessions):
        yield play_live(base_unit, balance, goal, max_loss, mode, table_limit, seed + k)


def simulated_share(sessions: int, seed: int, *amounts: float) -> float:
    """The share of `Tarvolen_Simulator` sessions that reach the goal, on the seeded wheel."""
    with seeded_wheel(seed):
        return sum(Tarvolen.Tarvolen_Simulator(*amounts) == "yes" for _ in range(sessions)) / sessions


def silenced(work: Callable[[], T]) -> T:
    """`work()` with what it prints thrown away (the module's progress lines)."""
    with contextlib.redirect_stdout(io.StringIO()):
        return work()


def search_with_its_estimates(
    chips: Sequence[float], balance: float, goal: float, max_loss: float, seed: int | None = None
) -> tuple[float, float, dict[float, float]]:
    """Tarvolen_Optimal_Base_Unit over these chips (host amounts), with what it prints
    thrown away, on the seeded wheel where a seed is given; and the 10000-session
    estimate it made of each chip. It asks the host's Brisko for the table's chips and
    calls Tarvolen_Percentage by name in the module's namespace: both stand in for
    the time of the search."""
    estimates: dict[float, float] = {}
    own = Tarvolen.Tarvolen_Percentage

    def recording(bu: float, *rest: object) -> float:
        estimates[bu] = value = own(bu, *rest)
        return value

    table = types.SimpleNamespace(get_base_units=lambda *args: list(chips))
    with contextlib.ExitStack() as stack:
        stack.enter_context(module_globals(Brisko=table, Tarvolen_Percentage=recording))
        if seed is not None:
            stack.enter_context(seeded_wheel(seed))
        picked, picked_pct = silenced(
            lambda: Tarvolen.Tarvolen_Optimal_Base_Unit("sim", "table", "USD", balance, goal, max_loss, None)
        )
    return picked, picked_pct, estimates
