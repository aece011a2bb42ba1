"""What the tools share with the host and with the strategy's own code: where the host
keeps the settings file and what its keys are called, how the host's page saves it, how
an amount of the host becomes whole cents, and the few figure rules that every tool must
apply alike (the wheel's chance of a win, "most of the loss limit", which chip a session
plays). The C++ writes the same names in strategy/host_contract.hpp; a test ties the two.
"""

import json
import math
import os
import stat
import tempfile
from collections.abc import Mapping
from decimal import Decimal
from pathlib import Path
from typing import Any

# The host keeps its settings file in this folder of %APPDATA%, under this name.
SETTINGS_FOLDER = "Orvanta_Roulette"
SETTINGS_FILE = "form_data.txt"
# The form's keys, as the host's page saves them and the live session reads them.
KEY_STRATEGY = "option_menu_strategy"
KEY_OPTION = "option_menu_Dallo_Dozens"
KEY_WAIT = "wait"
KEY_MODE = "mode"
STRATEGY = "Tarvolen"
# The close's words of a live session, as the session's record and the host's calls carry them.
OUTCOME_WORDS = ("Won", "Lost", "Table Limit", "Tied")


def with_money(word: str, net: float) -> str:
    """The close's word as a player reads it: with the money the session made beside it
    ("Tied, -14.00"), since "Tied" also names a table-limit stop away from the start."""
    return f"{word}, {float(net):+.2f}"


OPTIONS = ("Dozens", "Columns")
MODES = ("Standard", "Conservative")
# The amounts the explorer saves beside them (the live session takes its amounts from
# the host's own fields; these say what the saved settings were solved for).
AMOUNT_KEYS = {
    "base_unit": "base_unit",
    "balance": "initial_balance",
    "goal": "goal",
    "loss_limit": "max_loss",
    "table_limit": "table_limit",
}

# A spin stakes on two of the three dozens (or columns): 24 of the 37 numbers win it.
WIN = 24 / 37
LOSS = 13 / 37
EDGE = 1 / 37
# "Losing most of the loss limit": a loss of at least 4/5 of it, judged in whole cents.
# The largest amount the tools take: past it a setting is refused in a sentence.
LARGEST_AMOUNT = 1_000_000_000

MOST_OF_LIMIT = (4, 5)
MOST_SHARE = MOST_OF_LIMIT[0] / MOST_OF_LIMIT[1]

_WORK_TREE = Path(__file__).resolve().parent.parent


def out_folder() -> Path:
    """Where the tools put what they write when no folder is named: out/ in the work tree
    the package runs from, or out/ in the current folder where it is installed."""
    return (_WORK_TREE if (_WORK_TREE / "pyproject.toml").is_file() else Path.cwd()) / "out"


def cents(amount: int | float | Decimal | str) -> int:
    """An amount of the host (int, float, Decimal or text) as whole cents, or ValueError
    where it is not in whole cents. A float is taken at its shortest written form, as a
    player typed it (0.1 is 10 cents)."""
    value = Decimal(repr(amount)) if isinstance(amount, float) else Decimal(amount)
    if not value.is_finite():
        raise ValueError(f"{amount!r} is not an amount")
    c = value * 100
    if c != c.to_integral_value():
        raise ValueError(f"{amount} is not in whole cents")
    return int(c)


def host_amount(c: int) -> int | float:
    """Cents as the host's amount: an int where whole, else a float with two places."""
    return c // 100 if c % 100 == 0 else c / 100


def loses_most(loss: Any, loss_limit: int) -> Any:
    """Whether a loss (cents) is at least 4/5 of the loss limit (cents); `loss` may be an
    int or a numpy array of them (then an array of answers)."""
    return loss * MOST_OF_LIMIT[1] >= loss_limit * MOST_OF_LIMIT[0]


def most_of_limit(loss_limit: int) -> int:
    """The smallest loss (cents) that is most of the loss limit (cents)."""
    return math.ceil(loss_limit * MOST_OF_LIMIT[0] / MOST_OF_LIMIT[1])


def chip_not_played(chip: int, balance: int, goal: int, loss_limit: int, table_limit: int | None = None) -> str | None:
    """Why a session does not play this chip as its base unit, or None where it does
    (all amounts in cents). The search over the table's chips takes a chip that fits
    the goal, the balance and the loss limit; a live session also never places a
    first stake (twice the chip) above the table limit."""
    if chip <= 0:
        return "not played: its stake is nothing"
    if chip > goal or chip > balance or chip > loss_limit:
        return "not played: above the goal, the balance or the loss limit"
    if table_limit is not None and 2 * chip > table_limit:
        return f"not played: its first stake ({host_amount(2 * chip)}) is above the table limit"
    return None


# What ends a live session's play, by the loop's own tests in their order: the next stake
# must fit above the loss floor, the balance must be below the goal, the stake within the
# table limit.
STOPS = ("loss floor", "goal", "table limit")


def play_stopped_by(
    start: float, goal: float, loss_limit: float, table_limit: float | None, balance: float, stake: float | None
) -> str | None:
    """Which of STOPS ended play at this balance with this next stake (host units; no
    table limit: None or infinity), or None where none of them holds. Each test is
    written as the loop states it, not as its negation: the two differ for a NaN."""
    if stake is not None and not balance >= start - loss_limit + stake:
        return "loss floor"
    if not balance < start + goal:
        return "goal"
    if stake is not None and table_limit is not None and stake > table_limit:
        return "table limit"
    return None


def default_settings_folder() -> Path:
    """Where the host's page saves the settings: %APPDATA%/Orvanta_Roulette; without
    APPDATA (not Windows), out/appdata/Orvanta_Roulette in the tools' out folder
    (out_folder), the folder the main job's live session reads."""
    appdata = os.environ.get("APPDATA")
    return (Path(appdata) if appdata else out_folder() / "appdata") / SETTINGS_FOLDER


def settings_content(option: str, wait: str, mode: str, amounts: Mapping[str, int] | None = None) -> dict[str, Any]:
    """The settings file as the host's page saves its form; `amounts` maps the names of
    AMOUNT_KEYS to cents."""
    content: dict[str, Any] = {KEY_STRATEGY: STRATEGY, KEY_OPTION: option, KEY_WAIT: wait, KEY_MODE: mode}
    for name, c in (amounts or {}).items():
        content[AMOUNT_KEYS[name]] = host_amount(c)
    return content


# The process's umask, read once at import (reading it means setting it, which is not
# safe once threads run): a new settings file gets the mode a plain open for writing
# would give it.
_UMASK = os.umask(0o022)
os.umask(_UMASK)


class SettingsFolderProblem(Exception):
    """The settings file cannot be written where it is asked for; the message says why."""


def folder_problem(folder: Path) -> str | None:
    """Why the settings folder cannot hold the file, or None: it, or the nearest of its
    parents that exists, must be a folder."""
    for part in (folder, *folder.parents):
        try:
            mode = part.stat().st_mode
        except (FileNotFoundError, NotADirectoryError):  # not there, or below a file: its parents say
            if part.is_symlink():
                return f"{part} is a link to nothing, not a folder"
            continue
        except OSError as e:  # a loop of links, a name too long
            return f"{part} cannot be a folder: {e.strerror or e}"
        if stat.S_ISDIR(mode):
            return None
        if part == folder:
            return f"{part} is a file, not a folder"
        return f"{part}, on the way to the settings folder {folder}, is a file, not a folder"
    return None


# A save's temporary file: ".form_data.<pid of the saver>.<random>.tmp" beside the file.
SAVE_PREFIX, SAVE_SUFFIX = ".form_data.", ".tmp"


def process_runs(pid: int) -> bool:
    """Whether a process of this pid runs (POSIX: signal 0; Windows: its handle's exit
    code, since os.kill there would end it)."""
    if os.name == "nt":
        import ctypes

        kernel32 = ctypes.windll.kernel32  # type: ignore[attr-defined]
        handle = kernel32.OpenProcess(0x1000, False, pid)  # PROCESS_QUERY_LIMITED_INFORMATION
        if not handle:
            return False
        try:
            code = ctypes.c_ulong()
            return bool(kernel32.GetExitCodeProcess(handle, ctypes.byref(code))) and code.value == 259  # STILL_ACTIVE
        finally:
            kernel32.CloseHandle(handle)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's: it runs
        return True
    return True


def remove_stale_saves(folder: Path) -> list[Path]:
    """Removes the temporary files that saves killed half-way left in the settings
    folder, and only those: a save's own name, of a saver that no longer runs. Returns
    what it removed."""
    removed: list[Path] = []
    try:
        names = list(folder.glob(f"{SAVE_PREFIX}*{SAVE_SUFFIX}"))
    except OSError:
        return removed
    for path in names:
        pid = path.name[len(SAVE_PREFIX) :].split(".", 1)[0]
        if not (pid.isascii() and pid.isdigit()) or int(pid) == os.getpid() or process_runs(int(pid)):
            continue
        try:
            if stat.S_ISREG(path.lstat().st_mode):
                path.unlink()
                removed.append(path)
        except OSError:
            pass  # gone meanwhile, or not ours to remove
    return removed


def save_settings(path: str | os.PathLike[str], settings: Mapping[str, Any]) -> None:
    """Saves the settings file as the host's page does: a temporary file in the same
    folder, flushed to disk, then put in place in one step, so that a live session
    never reads half a file. A settings file that is a link stays a link: its target
    is what is replaced. The file keeps its permissions and, where the process may,
    its owner (POSIX; on Windows chmod sets only the read-only flag, and there is no
    owner to keep); a new one gets the mode a plain open for writing gives."""
    target = Path(os.path.realpath(path))
    problem = folder_problem(target.parent)
    if problem:
        raise SettingsFolderProblem(problem)
    target.parent.mkdir(parents=True, exist_ok=True)
    try:
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    if old is not None and not stat.S_ISREG(old.st_mode):
        raise SettingsFolderProblem(f"{target} is not a regular file")
    fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=f"{SAVE_PREFIX}{os.getpid()}.", suffix=SAVE_SUFFIX)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(settings, f)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, stat.S_IMODE(old.st_mode) if old is not None else 0o666 & ~_UMASK)
        if old is not None and hasattr(os, "chown"):
            try:
                os.chown(tmp, old.st_uid, old.st_gid)
            except OSError:
                pass  # only the owner's own process (or root) may give a file away
        os.replace(tmp, target)
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise
