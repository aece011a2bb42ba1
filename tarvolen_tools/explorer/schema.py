"""What the explorer takes in a request: one JSON object of known keys, read with
its numbers as decimals so that whole cents are checked on the digits sent, turned
into the one session value (`tarvolen_tools.session`) with the same bounds and
refusals as the main job and the report, and the few settings of the explorer's own
(sessions back to back, the chips to solve). Nothing here serves or solves.
"""

import json
from decimal import Decimal
from http import HTTPStatus
from typing import Any

from tarvolen_tools import contract, session
from tarvolen_tools.explorer import figures
from tarvolen_tools.session import Session

MAX_BODY = 4096
MAX_SESSIONS = 100
MAX_CHIPS = session.MAX_CHIPS
AMOUNTS = session.AMOUNTS
# Every answer is of one mode of play: the mode is a setting of each request.
SETTINGS = (*AMOUNTS, "sessions", "mode")
FIELDS = {
    "figures": SETTINGS,
    "simulated": SETTINGS,
    "wallet": SETTINGS,
    "map": SETTINGS,
    "chips": (*SETTINGS, "chips"),
    "pick": (*SETTINGS, "chips"),
    "use": (*SETTINGS, "option", "wait"),
}

Settings = dict[str, Any]


class Refused(Exception):
    """A request the explorer does not take; the message is the player's to read."""

    def __init__(self, message: str, status: HTTPStatus = HTTPStatus.BAD_REQUEST) -> None:
        super().__init__(message)
        self.status = status


def _no_constant(name: str) -> None:
    raise Refused(f"{name} is not a number the explorer takes")


def _no_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    seen: dict[str, Any] = {}
    for key, value in pairs:
        if key in seen:
            raise Refused(f"the setting {key!r} is given twice")
        seen[key] = value
    return seen


def _int_or_decimal(text: str) -> int | Decimal:
    # A whole number too long for the interpreter's int() from text stays a decimal:
    # it is then refused as out of bounds, not taken for malformed JSON.
    return int(text) if len(text) <= 20 else Decimal(text)


def decode(body: bytes) -> dict[str, Any]:
    """The request's JSON object. Numbers with a fraction are read as decimals, so
    that whole cents are checked on the very digits sent."""
    try:
        text = body.decode("utf-8")
        data = json.loads(
            text,
            parse_float=Decimal,
            parse_int=_int_or_decimal,
            parse_constant=_no_constant,
            object_pairs_hook=_no_duplicates,
        )
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise Refused("the request is not one JSON object") from None
    if not isinstance(data, dict):
        raise Refused("the request is not one JSON object")
    return data


def _known_keys(data: dict[str, Any], kind: str) -> None:
    fields = FIELDS[kind]
    for key in data:
        if key not in fields:
            raise Refused(f"unknown setting {key[:40]!r}")
    for key in fields:
        if key not in data:
            raise Refused(f"missing setting {key!r}")


def _chips_to_solve(data: dict[str, Any]) -> list[int]:
    chips = data["chips"]
    if not isinstance(chips, list) or not 1 <= len(chips) <= MAX_CHIPS:
        raise Refused(f"the chips of the table must be a list of 1 to {MAX_CHIPS} amounts")
    try:
        cents = sorted({session.json_amount(c, "base_unit") for c in chips})
    except session.Refused:
        raise Refused("every chip must be an amount in whole cents, such as 0.5") from None
    if cents[0] < 1 or cents[-1] > session.LARGEST:
        raise Refused(f"a chip must be from 0.01 to {contract.LARGEST_AMOUNT:,}")
    return cents


def as_settings(s: Session, sessions: int) -> Settings:
    """The session as the explorer's figures take it: its amounts in cents by name."""
    return {
        "base_unit": s.base_unit,
        "balance": s.balance,
        "goal": s.goal,
        "loss_limit": s.loss_limit,
        "table_limit": s.table_limit,
        "mode": s.mode,
        "sessions": sessions,
        "option": s.option,
        "wait": s.wait_text,
    }


def settings_of(data: dict[str, Any], kind: str, table_chips: tuple[int, ...] = session.DEFAULT_CHIPS) -> Settings:
    """The checked settings of a request: the session (refused as every face refuses
    it, with the table's chips `table_chips`), the count of sessions, and what the kind
    of request needs besides."""
    _known_keys(data, kind)
    n = data["sessions"]
    if isinstance(n, bool) or not isinstance(n, int) or not 1 <= n <= MAX_SESSIONS:
        raise Refused(f"sessions back to back must be a whole number from 1 to {MAX_SESSIONS}")
    try:
        s = session.from_json(data, table_chips)
    except session.Refused as e:
        raise Refused(str(e)) from None
    settings = as_settings(s, n)
    if kind in ("chips", "pick"):
        settings["chips"] = _chips_to_solve(data)
    if kind == "pick" and figures.pick_size(settings) > figures.PICK_SIZE:
        raise Refused(
            "these settings are too large for the pick here (it plays 10000 sessions per chip, and each "
            "of these would be long): a larger smallest chip, or a smaller goal or loss limit, helps",
            HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
        )
    # A setting is used only where its figures can be solved: none is written that the
    # explorer could not have shown.
    if kind in ("figures", "use"):
        seconds = figures.figures_seconds(settings)
        if seconds > figures.MAX_SECONDS:
            raise Refused(
                f"these settings are too large to solve exactly here: about {seconds:,.0f} s, and the "
                f"explorer solves up to {figures.MAX_SECONDS:.0f} s; a larger base unit, or a "
                f"smaller goal or loss limit, helps",
                HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
            )
        if kind == "figures":
            settings["estimate"] = seconds
    if kind != "use":
        del settings["option"], settings["wait"]
    return settings


def settings_file_content(s: Settings) -> dict[str, Any]:
    """The settings file as the host's page saves its form: the strategy, its
    Dozens/Columns choice, wait and mode, and the amounts the explorer chose."""
    amounts = {name: s[name] for name in contract.AMOUNT_KEYS if s[name] is not None}
    return contract.settings_content(s["option"], s["wait"], s["mode"], amounts)
