"""One session of the strategy, as every front end takes it: the main job, the risk
report and the explorer. A `Session` holds the amounts in whole cents, the table
limit, the option, the wait, the mode and the table's chips; it is made only by the
parsers here (a command line, the explorer's JSON, the settings file the host's page
saves), which share one set of bounds and refusals. A refusal is one sentence that
names the setting as its source spells it and says what to give instead, so that a
player who types the same settings into any face gets the same answer.

What a live session would refuse, every face refuses before it shows a figure.
"""

import argparse
import json
import math
import os
import stat
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, replace
from decimal import Decimal, InvalidOperation
from pathlib import Path
from typing import Any, Literal, overload

from tarvolen_tools import contract
from tarvolen_tools.standin.simtable import CHIPS as STAND_IN_CHIPS

# The defaults of every face, in the host's units.
DEFAULTS = {"base_unit": 1, "balance": 100, "goal": 20, "loss_limit": 50, "table_limit": 500}
DEFAULT_OPTION = "Dozens"
DEFAULT_MODE = "Standard"
# The table's chips where none are given: the stand-in table's.
DEFAULT_CHIPS = tuple(contract.cents(c) for c in STAND_IN_CHIPS)
MAX_CHIPS = 12
# A wait of more results in a row than this is refused.
MAX_WAIT = 999
AMOUNTS = ("base_unit", "balance", "goal", "loss_limit", "table_limit")
# The word a table limit may be given as where the table has none.
NO_LIMIT = "none"


class Refused(ValueError):
    """Settings a session does not take: the message is the one sentence the player reads."""


@dataclass(frozen=True)
class Session:
    """A session's settings; every amount in whole cents. `table_limit` None: no limit
    (the simulated session's view); `wait` 0: no wait."""

    base_unit: int
    balance: int
    goal: int
    loss_limit: int
    table_limit: int | None
    option: str = DEFAULT_OPTION
    wait: int = 0
    mode: str = DEFAULT_MODE
    chips: tuple[int, ...] = DEFAULT_CHIPS

    @overload
    def amount(self, name: Literal["base_unit", "balance", "goal", "loss_limit"]) -> int | float: ...
    @overload
    def amount(self, name: str) -> int | float | None: ...
    def amount(self, name: str) -> int | float | None:
        """An amount as the host passes it: an int where whole, else a float."""
        c = getattr(self, name)
        return None if c is None else contract.host_amount(c)

    @property
    def host_amounts(self) -> tuple[int | float, int | float, int | float, int | float]:
        """(base unit, balance, goal, loss limit) as the strategy's functions take them."""
        return (
            contract.host_amount(self.base_unit),
            contract.host_amount(self.balance),
            contract.host_amount(self.goal),
            contract.host_amount(self.loss_limit),
        )

    @property
    def wait_text(self) -> str:
        """The wait as the host's page saves it: "" for none."""
        return str(self.wait) if self.wait else ""


def amount_words(c: int) -> str:
    """Cents as a player writes the amount: 1,000, 0.5, 12.25."""
    whole, part = divmod(abs(c), 100)
    text = f"{whole:,}" + (f".{part:02d}".rstrip("0") if part else "")
    return f"-{text}" if c < 0 else text


# ------------------------------------------------------------------ the one set of rules

LARGEST = contract.LARGEST_AMOUNT * 100


class Names:
    """How a source names each setting in its sentences: "--base-unit 0.33" on a command
    line, "base unit 0.33" in the explorer, "the saved base_unit 0.33 in PATH" for the
    settings file."""

    def __init__(self, names: Mapping[str, str], capital: bool = True) -> None:
        self.names, self.capital = dict(names), capital

    def __call__(self, field: str, shown: str) -> str:
        text = f"{self.names[field]} {shown}"
        return text[0].upper() + text[1:] if self.capital else text


def check(s: Session, named: Names, shown: Mapping[str, str] | None = None) -> Session:
    """Refuses a session that a live session cannot play as the player means it, in one
    sentence naming the setting (`named`, with the value as the player gave it,
    `shown`) and what to give instead; returns it otherwise."""
    shown = dict(shown or {})

    def n(field: str) -> str:
        value = getattr(s, field)
        return named(field, shown.get(field) or (amount_words(value) if field in AMOUNTS else str(value)))

    for field in AMOUNTS:
        value = getattr(s, field)
        if value is not None and value > LARGEST:
            raise Refused(f"{n(field)} is more than a session plays: give at most {contract.LARGEST_AMOUNT:,}.")
    if s.base_unit <= 0:
        raise Refused(f"{n('base_unit')} is not above 0: give a base unit of 0.01 or more.")
    smallest = min(s.chips)
    if s.base_unit % smallest:
        # Every share the session puts on a target is a whole number of base units; the
        # table's chips make only whole numbers of the smallest chip, so the session's
        # books would part from the table's account at the first stake.
        chips = ", ".join(amount_words(c) for c in s.chips)
        chip = amount_words(smallest)
        raise Refused(
            f"{n('base_unit')} is not a whole number of the table's smallest chip {chip}: the chips ({chips}) "
            f"cannot place it on a target, so give a base unit that is a multiple of {chip}."
        )
    if s.balance <= 0:
        raise Refused(f"{n('balance')} leaves nothing to stake: give a starting balance above 0.")
    if s.goal <= 0:
        raise Refused(
            f"{n('goal')} is reached before a single spin: give a goal above 0, the profit at which play stops."
        )
    if s.loss_limit <= 0:
        raise Refused(
            f"{n('loss_limit')} allows no stake at all: give a loss limit above 0, the most a session may lose."
        )
    if s.loss_limit > s.balance:
        balance = amount_words(s.balance)
        raise Refused(
            f"{n('loss_limit')} is above the balance {balance}: a live table takes no stake beyond the balance, "
            f"so give a loss limit of at most {balance}."
        )
    if s.table_limit is not None and s.table_limit <= 0:
        raise Refused(f"{n('table_limit')} allows no stake at all: give a table limit above 0.")
    if s.option not in contract.OPTIONS:
        raise Refused(f"{n('option')} is neither Dozens nor Columns: bet on Dozens or Columns.")
    if s.mode not in contract.MODES:
        raise Refused(f"{n('mode')} is neither Standard nor Conservative: give one of them.")
    if not 0 <= s.wait <= MAX_WAIT:
        raise Refused(
            f"{n('wait')} is more results in a row than a session waits for: give a wait from 0 to {MAX_WAIT}, "
            "or none."
        )
    return s


def cents_of(value: Decimal) -> int | None:
    """Whole cents of a finite decimal, or None where it is not in whole cents. The
    check is made on the digits as given, with no rounding (no arithmetic context,
    which would round beyond 28 digits or overflow on an exponent such as 1e999999999)."""
    sign, digits, exponent = value.as_tuple()
    if not any(digits):
        return 0
    if not isinstance(exponent, int):
        return None
    if value.adjusted() > 15:  # far past the largest amount: refused as such
        return (LARGEST + 1) * (-1 if sign else 1)
    below_cent = -exponent - 2
    if below_cent > 0:
        if any(digits[-below_cent:]):
            return None
        digits = digits[:-below_cent] or (0,)
        below_cent = 0
    whole = int("".join(map(str, digits))) * 10**-below_cent
    return -whole if sign else whole


def parse_amount(text: str, named: str) -> int:
    """An amount typed by a player (text), as whole cents; a sentence naming it otherwise."""
    try:
        value = Decimal(text.strip().replace(",", "") if isinstance(text, str) else text)
    except (InvalidOperation, ValueError, TypeError):
        value = Decimal("nan")
    if not value.is_finite():
        raise Refused(f"{named} {text!r} is not an amount: give a number such as 20 or 0.5.")
    c = cents_of(value)
    if c is None:
        if abs(value) < Decimal("0.01") and value:
            raise Refused(f"{named} {text} is less than a cent: give an amount of 0.01 or more.")
        raise Refused(f"{named} {text} is not in whole cents: give an amount such as 12.25.")
    return c


def parse_wait(text: Any, named: str) -> int:
    """A wait as the host reads it: none for "", " ", None or False (the live session's
    blanks), else a whole number of results."""
    if text is None or text is False or text in ("", " "):
        return 0
    digits = text.strip() if isinstance(text, str) else text
    if isinstance(digits, bool) or not (
        (isinstance(digits, int)) or (isinstance(digits, str) and digits.isascii() and digits.isdigit())
    ):
        raise Refused(f"{named} {text!r} is not a whole number of results: give a wait of 0 or more, or none.")
    if isinstance(digits, str) and len(digits.lstrip("0")) > 6:
        shown = digits if len(digits) <= 20 else f"{digits[:12]}… ({len(digits)} digits)"
        raise Refused(
            f"{named} {shown} is more results in a row than a session waits for: give a wait from 0 to {MAX_WAIT}, "
            "or none."
        )
    wait = int(digits)
    if wait < 0:
        raise Refused(f"{named} {text!r} is not a whole number of results: give a wait of 0 or more, or none.")
    return wait


def parse_chips(text: str, named: str = "--chips") -> tuple[int, ...]:
    """The table's chips, 1 to MAX_CHIPS amounts of at least a cent, as whole cents."""
    parts = [part.strip() for part in text.split(",") if part.strip()]
    if not 1 <= len(parts) <= MAX_CHIPS:
        raise Refused(f"{named} {text!r}: give 1 to {MAX_CHIPS} chips, such as 0.1,0.5,1,2,5,25.")
    chips = sorted({parse_amount(part, "a chip") for part in parts})
    if chips[0] < 1 or chips[-1] > LARGEST:
        raise Refused(f"{named} {text!r}: every chip must be from 0.01 to {contract.LARGEST_AMOUNT:,}.")
    return tuple(chips)


# ------------------------------------------------------------------ the command lines

OPTION_NAMES = {
    "base_unit": "--base-unit",
    "balance": "--balance",
    "goal": "--goal",
    "loss_limit": "--max-loss",
    "table_limit": "--table-limit",
    "option": "--option",
    "wait": "--wait",
    "mode": "--mode",
}
COMMAND_LINE = Names(OPTION_NAMES, capital=False)


def add_arguments(parser: argparse.ArgumentParser, *, chips: bool = False) -> None:
    """The session's options, the same on every command line (the values are checked
    by `from_command_line`, so that each refusal is one of the shared sentences)."""
    d = DEFAULTS
    parser.add_argument("--base-unit", default=str(d["base_unit"]), help=f"betting unit (default {d['base_unit']})")
    parser.add_argument("--balance", default=str(d["balance"]), help=f"starting balance (default {d['balance']})")
    parser.add_argument("--goal", default=str(d["goal"]), help=f"target profit (default {d['goal']})")
    parser.add_argument(
        "--max-loss", default=str(d["loss_limit"]), help=f"loss limit, at most the balance (default {d['loss_limit']})"
    )
    parser.add_argument(
        "--table-limit",
        "--limit",
        dest="table_limit",
        default=str(d["table_limit"]),
        help=f"the table's largest stake; a session stops before a stake above it ('{NO_LIMIT}' for no limit; "
        f"default {d['table_limit']}; --limit is its older name)",
    )
    parser.add_argument(
        "--option",
        default=DEFAULT_OPTION,
        help=f"the two targets: Dozens or Columns (default {DEFAULT_OPTION})",
    )
    parser.add_argument(
        "--wait",
        default="",
        help="hold each bet made at the high until that many results in a row have missed the "
        f"two targets, 0 to {MAX_WAIT} (default: none)",
    )
    parser.add_argument(
        "--mode",
        default=DEFAULT_MODE,
        help="Standard keeps the stake after a win below the high; Conservative cuts it so that "
        f"the next win lands on the high (default {DEFAULT_MODE})",
    )
    if chips:
        parser.add_argument(
            "--chips",
            default=",".join(amount_words(c) for c in DEFAULT_CHIPS),
            help="the table's chips (default: the stand-in table's, "
            + ",".join(amount_words(c) for c in DEFAULT_CHIPS)
            + ")",
        )


def from_command_line(args: argparse.Namespace, chips: Sequence[int] | None = None) -> Session:
    """The session of a command line made with `add_arguments`, checked."""
    limit_text = str(args.table_limit)
    amounts = {
        field: parse_amount(str(getattr(args, "max_loss" if field == "loss_limit" else field)), OPTION_NAMES[field])
        for field in AMOUNTS
        if not (field == "table_limit" and limit_text.strip().lower() == NO_LIMIT)
    }
    table = None if "chips" not in vars(args) else parse_chips(args.chips)
    s = Session(
        amounts["base_unit"],
        amounts["balance"],
        amounts["goal"],
        amounts["loss_limit"],
        amounts.get("table_limit"),
        option=args.option,
        wait=parse_wait(args.wait, "--wait"),
        mode=args.mode,
        chips=tuple(chips) if chips is not None else table or DEFAULT_CHIPS,
    )
    shown = {field: str(getattr(args, "max_loss" if field == "loss_limit" else field)) for field in AMOUNTS}
    return check(s, COMMAND_LINE, shown)


# ------------------------------------------------------------------ the explorer's JSON

JSON_NAMES = Names(
    {
        "base_unit": "the base unit",
        "balance": "the balance",
        "goal": "the goal",
        "loss_limit": "the loss limit",
        "table_limit": "the table limit",
        "option": "the option",
        "wait": "the wait",
        "mode": "the mode",
    }
)


def json_amount(value: Any, field: str) -> int:
    """A whole number of cents from a JSON number read as a decimal (or an int); the
    sentence names the field."""
    named = JSON_NAMES(field, "").strip()
    if isinstance(value, bool) or not isinstance(value, (int, Decimal)):
        shown = value if isinstance(value, str) and len(value) <= 20 else type(value).__name__
        raise Refused(f"{named} must be a number, such as 12.50 (not {shown!r}).")
    text = str(value) if len(str(value)) <= 40 else str(value)[:37] + "..."
    amount = Decimal(value)
    if not amount.is_finite():
        raise Refused(f"{named} {text} is not an amount: give a number such as 20 or 0.5.")
    c = cents_of(amount)
    if c is None:
        raise Refused(f"{named} {text} is not in whole cents: give an amount such as 12.25.")
    return c


def from_json(data: Mapping[str, Any], chips: Sequence[int] | None = None) -> Session:
    """The session of an explorer request (its numbers read as decimals), checked. The
    table limit may be null: no limit. The option and the wait, where the request has
    none, are the defaults."""
    amounts = {
        field: None if field == "table_limit" and data[field] is None else json_amount(data[field], field)
        for field in AMOUNTS
    }
    wait = data.get("wait", "")
    if not isinstance(wait, (str, int)) or isinstance(wait, bool):
        raise Refused("The wait must be a whole number of results, 0 or more, or empty.")
    s = Session(
        amounts["base_unit"],  # type: ignore[arg-type]
        amounts["balance"],  # type: ignore[arg-type]
        amounts["goal"],  # type: ignore[arg-type]
        amounts["loss_limit"],  # type: ignore[arg-type]
        amounts["table_limit"],
        option=data.get("option", DEFAULT_OPTION),
        wait=parse_wait(wait, "The wait"),
        mode=data["mode"],
        chips=tuple(chips) if chips else DEFAULT_CHIPS,
    )
    shown = {field: str(data[field])[:40] for field in AMOUNTS if data[field] is not None}
    return check(s, JSON_NAMES, shown)


# ------------------------------------------------------------------ the settings file


def read_regular_file(path: Path) -> str:
    """The text of the file at `path`, opened without blocking and read only when it is a
    regular file: a FIFO in its place would hold the reader until something writes to it."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(f"{path} is not a regular file")
        return f.read().decode("utf-8")


def from_settings_file(path: Path, defaults: Session) -> Session:
    """The session the settings file at `path` holds, over `defaults` where it holds
    none (the host's page saves no amounts), checked. The file is only read."""
    again = "save them again with the explorer or the host's page, or run without --saved."
    try:
        text = read_regular_file(path)
    except FileNotFoundError:
        raise Refused(
            f'No settings are saved in {path}: save them with the explorer\'s "Use these settings" '
            f"(bash scripts/explore.sh) or run without --saved."
        ) from None
    except (OSError, UnicodeDecodeError) as e:
        raise Refused(
            f"The saved settings {path} cannot be read ({getattr(e, 'strerror', None) or e}): "
            f"save them again, or run without --saved."
        ) from None
    if not text.strip():
        raise Refused(f"The settings file {path} is empty (a session has taken its settings): {again}")
    try:
        data = json.loads(text)
    except ValueError:
        data = None
    if not isinstance(data, dict):
        raise Refused(f"The settings file {path} does not hold saved settings: {again}")
    named = Names({**contract.AMOUNT_KEYS, "option": contract.KEY_OPTION, "wait": "wait", "mode": "mode"})
    saved = Names({field: f"the saved {key}" for field, key in named.names.items()})
    found: dict[str, Any] = {}
    for field, key in contract.AMOUNT_KEYS.items():
        if key in data:
            value = data[key]
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                raise Refused(f"The saved {key} {value!r} in {path} is not an amount: save the settings again.")
            try:
                found[field] = contract.cents(value)
            except ValueError:
                raise Refused(
                    f"The saved {key} {value!r} in {path} is not in whole cents: save the settings again."
                ) from None
    option = data.get(contract.KEY_OPTION, defaults.option)
    if option not in contract.OPTIONS:
        raise Refused(f"The saved option {option!r} in {path} is neither Dozens nor Columns: save the settings again.")
    try:
        wait = parse_wait(data.get(contract.KEY_WAIT, defaults.wait_text), "wait")
    except Refused:
        raise Refused(
            f"The saved wait {data.get(contract.KEY_WAIT)!r} in {path} is not a whole number of results: save the "
            f"settings again with a wait of 0 or more, or none."
        ) from None
    mode = "Conservative" if data.get(contract.KEY_MODE, defaults.mode) == "Conservative" else "Standard"
    s = replace(defaults, **found, option=option, wait=wait, mode=mode)
    return check(s, saved)
