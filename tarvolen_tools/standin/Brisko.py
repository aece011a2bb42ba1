"""Stand-in for the host's table automation, records and mail, on a simulated table.

`attach(table, out_dir)` connects the operations to a `simtable.Table` and to the
folder where the session's record, graph lists and report mail are written. Before
that, a default table on a private virtual clock is used.
"""

import json
import os
from collections.abc import Callable, Iterable
from email.message import EmailMessage
from pathlib import Path
from typing import Any

from tarvolen_tools import contract
from tarvolen_tools.standin import simtable
from tarvolen_tools.standin.files import write_whole

_state: dict[str, Any] = {"table": None, "out": None, "log": print, "record": None}


def attach(table: simtable.Table, out_dir: str | os.PathLike[str], log: Callable[..., object] = print) -> None:
    _state.update(table=table, out=Path(out_dir), log=log)
    Path(out_dir).mkdir(parents=True, exist_ok=True)


def _table() -> simtable.Table:
    if _state["table"] is None:
        _state["table"] = simtable.Table(simtable.VirtualClock())
    return _state["table"]


def _out() -> Path:
    if _state["out"] is None:
        _state["out"] = Path(os.environ.get("TARVOLEN_OUT", "out"))
    _state["out"].mkdir(parents=True, exist_ok=True)
    return _state["out"]


# The table.
def is_light(casino: str, table: str) -> bool:
    return _table().is_light()


def mute(casino: str, table: str) -> None:
    _state["log"]("  (table muted)")


def speak_message() -> None:
    _state["log"]("  (says: the table is light, waiting)")


def can_I_bet(casino: str, table: str) -> bool:
    return _table().can_bet()


def bet_time_closed(casino: str, table: str) -> bool:
    return _table().closed()


def result_check(casino: str, table: str, i: int) -> int:
    return _table().newest(i)


def save_last_results(casino: str, table: str) -> None:
    _table().mark()


def is_there_a_difference(casino: str, table: str) -> bool:
    return _table().difference()


def max_bets(casino: str, table: str) -> list[float]:
    t = _table()
    return [min(t.chips), t.limit, t.limit, t.limit, t.limit, t.limit]


def get_base_units(casino: str, table: str, currency: str) -> list[float]:
    return list(_table().chips)


def optimize_bet_placement(
    casino: str, table: str, currency: str, targets: object, stake: float, version: object
) -> tuple[list[float], list[int]] | str:
    return _table().plan(stake)


def find_best_combination(
    casino: str, table: str, currency: str, half_stake: float, version: object
) -> dict[float, int]:
    return _table().combination(half_stake)


def click_at_base_unit(
    casino: str, table: str, currency: str, chip: float, balance: object, initial_balance: object, version: object
) -> None:
    _table().selected = chip


def click_on_twelve(casino: str, table: str, target: int) -> None:
    _table().place(("dozen", target))


def click_on_column(casino: str, table: str, target: int) -> None:
    _table().place(("column", target))


def click_at_double(casino: str, table: str, initial_balance: object, version: object) -> None:
    _table().double()


def click_on_black(casino: str, table: str) -> None:
    _table().place(("black", 0))


def click_at_undo(casino: str, table: str, balance: object, initial_balance: object) -> None:
    _table().undo()


# Records and mail.
def format_time(seconds: float) -> str:
    hours, rest = divmod(int(seconds), 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}"


def save_balance(values: Iterable[object]) -> None:
    path = _out() / "graph_lists.json"
    lists = json.loads(path.read_text()) if path.exists() else []
    lists.append(list(values))
    write_whole(path, json.dumps(lists[-2:]).encode())


def save_data(record: Iterable[object]) -> None:
    path = _out() / "session_record.json"
    fields = ["date", "casino", "strategy", "base_unit", "initial_balance", "goal", "balance", "result", "duration"]
    _state["record"] = dict(zip(fields, record))
    write_whole(path, json.dumps(_state["record"], indent=2, default=str).encode())


def last_record() -> dict[str, Any] | None:
    """The record the last session saved (a dict of its fields), or None."""
    return _state["record"]


def send_email(
    casino: str,
    table: str,
    to_addr: str,
    result: str,
    currency: str,
    base_unit: object,
    initial_balance: object,
    balance: object,
    goal: object,
    total_time: object,
    strategy: str,
    from_addr: str,
) -> None:
    message = EmailMessage()
    message["From"] = from_addr
    message["To"] = to_addr
    outcome = contract.with_money(result, float(balance) - float(initial_balance))  # type: ignore[arg-type]
    message["Subject"] = f"{strategy} session at {casino} {table}: {outcome}"
    message.set_content(
        f"Strategy: {strategy}\nCasino: {casino}\nTable: {table}\nResult: {outcome}\n"
        f"Base unit: {base_unit} {currency}\nStarting balance: {initial_balance} {currency}\n"
        f"Goal: {goal} {currency}\nFinal balance: {balance} {currency}\nDuration: {total_time}\n"
    )
    write_whole(_out() / "report.eml", bytes(message))
