"""What the explorer takes: a request refused unless it is one JSON object of known keys, in whole
cents, within the bounds every front end shares, and small enough to solve here."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "the risk explorer is a tool of the developer's POSIX machine: it solves in forked processes "
        "and its page needs Chromium",
        allow_module_level=True,
    )

import json

from explorer_support import ask, body, still_serving


@pytest.mark.parametrize(
    "sent, message",
    [
        (b"not json", "not one JSON object"),
        (b"[1, 2]", "not one JSON object"),
        (b"\xff\xfe{}", "not one JSON object"),
        (b'{"base_unit": NaN, "balance": 100}', "NaN is not a number the explorer takes"),
        (b'{"base_unit": 1, "balance": Infinity}', "Infinity is not a number the explorer takes"),
        (b'{"base_unit": 1, "base_unit": 2}', "'base_unit' is given twice"),
        (body(settings_dir="/tmp/elsewhere"), "unknown setting 'settings_dir'"),
        (body(goal=...), "missing setting 'goal'"),
        (body(balance="abc"), "balance must be a number, such as 12.50 (not 'abc')"),
        (body(goal=True), "goal must be a number"),
        (body(table_limit="abc"), "table limit must be a number"),
        (body(base_unit=1.005), "The base unit 1.005 is not in whole cents: give an amount such as 12.25."),
        (body(base_unit=0.1 + 0.2), "The base unit 0.30000000000000004 is not in whole cents"),  # 0.30000000000000004
        (body(base_unit=0), "The base unit 0 is not above 0: give a base unit of 0.01 or more."),
        (body(goal=-5), "The goal -5 is reached before a single spin"),
        (body(balance=1e13), "The balance 10000000000000.0 is more than a session plays: give at most 1,000,000,000."),
        (
            json.dumps(body(balance=0)).replace('"balance": 0', '"balance": 1e999999').encode(),
            "The balance 1E+999999 is more than a session plays",
        ),
        (body(loss_limit=150), "The loss limit 150 is above the balance 100: a live table takes no stake beyond"),
        (body(sessions=0), "sessions back to back must be a whole number from 1 to 100"),
        (body(sessions=2.5), "sessions back to back must be a whole number"),
        (body(sessions=True), "sessions back to back must be a whole number"),
        (body(sessions=101), "sessions back to back must be a whole number from 1 to 100"),
        (body(mode="Bold"), "The mode Bold is neither Standard nor Conservative"),
        (body(mode=...), "missing setting 'mode'"),
        (
            json.dumps(body(balance=0)).replace('"balance": 0', '"balance": 1e999999999').encode(),
            "The balance 1E+999999999 is more than a session plays",
        ),  # beyond the decimal context's exponents
        (
            json.dumps(body(balance=0))
            .replace('"balance": 0', '"balance": 100.000000000000000000000000000001')
            .encode(),
            "The balance 100.000000000000000000000000000001 is not in whole cents",
        ),  # beyond 28 digits
    ],
)
def test_malformed_settings_are_refused_with_a_message_and_the_server_goes_on(shared, sent, message):
    status, answer = ask(shared, "POST", "/api/figures", sent)
    assert status == 400
    assert message in answer["error"]
    still_serving(shared)
