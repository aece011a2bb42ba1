"""Stand-in for the host's table automation, records and mail, on a simulated table.

`attach(table, out_dir)` connects the operations to a `simtable.Table` and to the
folder where the session's record, graph lists and report mail are written. Before
that, a default table on a private virtual clock is used.
"""

import json
import os
from email.message import EmailMessage
from pathlib import Path

from tarvolen_tools.standin import simtable

_state = {"table": None, "out": None, "log": print, "record": None}


def attach(table, out_dir, log=print):
    _state.update(table=table, out=Path(out_dir), log=log)
    Path(out_dir).mkdir(parents=True, exist_ok=True)


def _table():
    if _state["table"] is None:
        _state["table"] = simtable.Table(simtable.VirtualClock())
    return _state["table"]


def _out():
    if _state["out"] is None:
        _state["out"] = Path(os.environ.get("TARVOLEN_OUT", "out"))
    _state["out"].mkdir(parents=True, exist_ok=True)
    return _state["out"]


# The table.
def is_light(casino, table):
    return _table().is_light()


def mute(casino, table):
    _state["log"]("  (table muted)")


def speak_message():
    _state["log"]("  (says: the table is light, waiting)")


def can_I_bet(casino, table):
    return _table().can_bet()


def bet_time_closed(casino, table):
    return _table().closed()


def result_check(casino, table, i):
    return _table().newest(i)


def save_last_results(casino, table):
    _table().mark()


def is_there_a_difference(casino, table):
    return _table().difference()


def max_bets(casino, table):
    t = _table()
    return [min(t.chips), t.limit, t.limit, t.limit, t.limit, t.limit]


def get_base_units(casino, table, currency):
    return list(_table().chips)


def optimize_bet_placement(casino, table, currency, targets, stake, version):
    return _table().plan(stake)


def find_best_combination(casino, table, currency, half_stake, version):
    return _table().combination(half_stake)


def click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version):
    _table().selected = chip


def click_on_twelve(casino, table, target):
    _table().place(("dozen", target))


def click_on_column(casino, table, target):
    _table().place(("column", target))


def click_at_double(casino, table, initial_balance, version):
    _table().double()


def click_on_black(casino, table):
    _table().place(("black", 0))


def click_at_undo(casino, table, balance, initial_balance):
    _table().undo()


# Records and mail.
def format_time(seconds):
    hours, rest = divmod(int(seconds), 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}"


def save_balance(values):
    path = _out() / "graph_lists.json"
    lists = json.loads(path.read_text()) if path.exists() else []
    lists.append(list(values))
    path.write_text(json.dumps(lists[-2:]))


def save_data(record):
    path = _out() / "session_record.json"
    fields = ["date", "casino", "strategy", "base_unit", "initial_balance", "goal", "balance", "result", "duration"]
    _state["record"] = dict(zip(fields, record))
    path.write_text(json.dumps(_state["record"], indent=2, default=str))


def last_record():
    """The record the last session saved (a dict of its fields), or None."""
    return _state["record"]


def send_email(
    casino, table, to_addr, result, currency, base_unit, initial_balance, balance, goal, total_time, strategy, from_addr
):
    message = EmailMessage()
    message["From"] = from_addr
    message["To"] = to_addr
    message["Subject"] = f"{strategy} session at {casino} {table}: {result}"
    message.set_content(
        f"Strategy: {strategy}\nCasino: {casino}\nTable: {table}\nResult: {result}\n"
        f"Base unit: {base_unit} {currency}\nStarting balance: {initial_balance} {currency}\n"
        f"Goal: {goal} {currency}\nFinal balance: {balance} {currency}\nDuration: {total_time}\n"
    )
    (_out() / "report.eml").write_bytes(bytes(message))
