"""The risk explorer: its requests (refused unless small, well-formed and in whole
cents), its figures against the odds module's live session in either mode, its solves
in processes of their own (answered in the background, cancelled, surviving a solve
that brings its process down), the settings file it writes for a live session, Ctrl-C,
and the page in the system's headless Chromium."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "the risk explorer is a tool of the developer's POSIX machine: it solves in forked processes "
        "and its page needs Chromium",
        allow_module_level=True,
    )

import contextlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import Tarvolen
import tarvolen_odds

from conftest import ROOT, Script, python_env
from tools import explorer as ex
from tools import explorer_figures as ef
from tools import host_contract as contract
from tools import strategy_words

SANITIZER_RUN = bool(os.environ.get("TARVOLEN_SANITIZER_RUN"))
GOOD = {
    "base_unit": 1,
    "balance": 100,
    "goal": 20,
    "loss_limit": 50,
    "table_limit": 500,
    "sessions": 10,
    "mode": "Standard",
}


def cents_of(settings):
    """A request's settings as the solver gets them (cents)."""
    return {k: (v if k in ("sessions", "mode") else round(v * 100)) for k, v in settings.items()}


def live(settings, **changes):
    """tarvolen_odds.live(...) of a request's settings."""
    s = dict(settings, **changes)
    args = [s[k] for k in ("base_unit", "balance", "goal", "loss_limit")]
    return tarvolen_odds.live(*args, mode=s["mode"], table_limit=s["table_limit"])


# ------------------------------------------------------------------ talking to a server


def ask(server, method, path, body=None, headers=None):
    """(status, decoded answer) of one request on a connection of its own, with the
    server's token as the page sends it (a header given as None is left out)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    sent = {"Content-Type": "application/json", ex.TOKEN_HEADER: server.token, **(headers or {})}
    conn.request(method, path, body=data, headers={k: v for k, v in sent.items() if v is not None})
    response = conn.getresponse()
    payload = response.read()
    conn.close()
    if response.getheader("Content-Type") == "application/json":
        payload = json.loads(payload)
    return response.status, payload


def solved(server, kind, body, timeout=60):
    """The answer of a request, polling its job until it is done."""
    status, answer = ask(server, "POST", f"/api/{kind}", body)
    deadline = time.monotonic() + timeout
    while status == 202:
        assert time.monotonic() < deadline, answer
        time.sleep(0.05)
        status, answer = ask(server, "GET", f"/api/jobs/{answer['job']}")
    assert status == 200, answer
    return answer


def still_serving(server):
    answer = solved(server, "figures", GOOD)
    assert answer["state"] == "done" and answer["result"]["reach_goal"] == pytest.approx(live(GOOD)["probability"])


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One explorer for the tests that leave nothing behind (refusals, answers)."""
    server = ex.serve(port=0, settings_dir=tmp_path_factory.mktemp("appdata") / contract.SETTINGS_FOLDER)
    yield server
    ex.stop(server)


@pytest.fixture
def settings_dir(tmp_path):
    return tmp_path / "appdata" / contract.SETTINGS_FOLDER


@pytest.fixture
def explorer(settings_dir):
    server = ex.serve(port=0, settings_dir=settings_dir)
    yield server
    ex.stop(server)


# ------------------------------------------------------------------ refused requests


def body(**changes):
    out = dict(GOOD, **changes)
    return {k: v for k, v in out.items() if v is not ...}


LARGE_AMOUNTS = ("balance", "goal", "loss_limit", "table_limit")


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
        (body(table_limit=None), "table limit must be a number"),
        (body(base_unit=1.005), "base unit must be in whole cents (not 1.005)"),
        (body(base_unit=0.1 + 0.2), "base unit must be in whole cents"),  # 0.30000000000000004
        (body(base_unit=0), "base unit must be from 0.01 to 100,000"),
        (body(goal=-5), "goal must be from 0.01"),
        (body(balance=1e13), "balance is out of bounds"),
        (
            json.dumps(body(balance=0)).replace('"balance": 0', '"balance": 1e999999').encode(),
            "balance is out of bounds",
        ),
        (body(loss_limit=150), "the loss limit cannot be more than the balance"),
        (body(sessions=0), "sessions back to back must be a whole number from 1 to 100"),
        (body(sessions=2.5), "sessions back to back must be a whole number"),
        (body(sessions=True), "sessions back to back must be a whole number"),
        (body(sessions=101), "sessions back to back must be a whole number from 1 to 100"),
        (body(mode="Bold"), "the mode is Standard or Conservative"),
        (body(mode=...), "missing setting 'mode'"),
        (
            json.dumps(body(balance=0)).replace('"balance": 0', '"balance": 1e999999999').encode(),
            "balance is out of bounds",
        ),  # beyond the decimal context's exponents
        (
            json.dumps(body(balance=0))
            .replace('"balance": 0', '"balance": 100.000000000000000000000000000001')
            .encode(),
            "balance must be in whole cents (not 100.000000000000000000000000000001)",
        ),  # beyond 28 digits
    ],
)
def test_malformed_settings_are_refused_with_a_message_and_the_server_goes_on(shared, sent, message):
    status, answer = ask(shared, "POST", "/api/figures", sent)
    assert status == 400
    assert message in answer["error"]
    still_serving(shared)


@pytest.mark.parametrize(
    "method, path, sent, headers, status, message",
    [
        ("POST", "/api/figures", b"{" + b" " * 5000 + b"}", {}, 413, "too large (more than 4096 bytes)"),
        ("POST", "/api/figures", json.dumps(GOOD).encode(), {"Content-Type": "text/plain"}, 415, "must be JSON"),
        (
            "POST",
            "/api/figures",
            json.dumps(body(base_unit=0.01, balance=10**7, goal=10**6, loss_limit=10**6)).encode(),
            {},
            413,
            "too large to solve exactly here",
        ),
        ("POST", "/api/figures", json.dumps(GOOD).encode(), {"Host": "explorer.example:80"}, 403, "own page"),
        ("POST", "/api/figures", json.dumps(GOOD).encode(), {"Origin": "http://elsewhere.example"}, 403, "own page"),
        ("GET", "/index.html", None, {"Host": "127.0.0.1.example"}, 403, "own page"),
        ("POST", "/api/elsewhere", b"{}", {}, 404, "no such request"),
        ("GET", "/../tools/explorer.py", None, {}, 404, "no such page"),
        ("GET", "/api/jobs/f999999", None, {}, 404, "no such job"),
        ("POST", "/api/jobs/f999999/cancel", b"{}", {}, 404, "no such job"),
        ("PUT", "/api/figures", json.dumps(GOOD).encode(), {}, 405, "GET and POST only"),
        ("POST", "/api/chips", json.dumps(body(chips="1,2")).encode(), {}, 400, "list of 1 to 12 amounts"),
        ("POST", "/api/chips", json.dumps(body(chips=[1] * 13)).encode(), {}, 400, "list of 1 to 12 amounts"),
        ("POST", "/api/chips", json.dumps(body(chips=[1, 0.001])).encode(), {}, 400, "a chip must be in whole cents"),
        (
            "POST",
            "/api/use",
            json.dumps(body(option="Dozen", wait="", mode="Standard")).encode(),
            {},
            400,
            "Dozens or Columns",
        ),
        (
            "POST",
            "/api/use",
            json.dumps(body(option="Dozens", wait="2.5", mode="Standard")).encode(),
            {},
            400,
            "wait is a whole number",
        ),
        (
            "POST",
            "/api/use",
            json.dumps(body(option="Dozens", wait="", mode="Bold")).encode(),
            {},
            400,
            "Standard or Conservative",
        ),
    ],
)
def test_requests_that_are_not_the_pages_own_are_refused(shared, method, path, sent, headers, status, message):
    got_status, answer = ask(shared, method, path, sent, headers)
    assert got_status == status and message in answer["error"]
    still_serving(shared)


@pytest.mark.parametrize(
    "length, status, message",
    [
        ("\u00b2", 411, "must give its length"),  # a digit to str.isdigit(), not to int()
        ("1" * 5001, 413, "too large"),  # more digits than int() reads
        ("-1", 411, "must give its length"),
        ("1_0", 411, "must give its length"),  # int() would take it
        ("0x10", 411, "must give its length"),
        ("2, 2", 411, "must give its length"),
        ("", 411, "must give its length"),
    ],
)
def test_a_length_that_is_not_plain_digits_is_refused(shared, capsys, length, status, message):
    head = (
        f"POST /api/figures HTTP/1.1\r\nHost: 127.0.0.1:{shared.port}\r\nContent-Type: application/json\r\n"
        f"{ex.TOKEN_HEADER}: {shared.token}\r\nContent-Length: {length}\r\n\r\n"
    )
    got, end = raw(shared, head.encode("latin-1"))  # as the server reads headers
    answer_head, _, answer = got.partition(b"\r\n\r\n")
    assert answer_head.startswith(f"HTTP/1.1 {status} ".encode()), got
    assert message in json.loads(answer)["error"] and end == "closed"
    assert "Traceback" not in capsys.readouterr().err
    still_serving(shared)


def test_a_length_given_twice_is_refused(shared):
    head = (
        f"POST /api/figures HTTP/1.1\r\nHost: 127.0.0.1:{shared.port}\r\nContent-Type: application/json\r\n"
        f"{ex.TOKEN_HEADER}: {shared.token}\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{{}}"
    )
    got, end = raw(shared, head.encode())
    assert got.startswith(b"HTTP/1.1 400 ") and b"more than once" in got and end == "closed"


def test_a_request_without_its_length_is_refused(shared):
    conn = http.client.HTTPConnection("127.0.0.1", shared.port, timeout=30)
    conn.putrequest("POST", "/api/figures")
    conn.putheader("Content-Type", "application/json")
    conn.putheader("Transfer-Encoding", "chunked")
    conn.putheader(ex.TOKEN_HEADER, shared.token)
    conn.endheaders()
    conn.send(b"2\r\n{}\r\n0\r\n\r\n")
    response = conn.getresponse()
    assert response.status == 411 and "length" in json.loads(response.read())["error"]
    conn.close()
    still_serving(shared)


# ------------------------------------------------------------------ hostile clients


def raw(server, data, timeout=10.0):
    """Sends bytes on a connection of its own; returns all that comes back until the
    server closes it (or `timeout` passes: then None follows what came)."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as conn:
        conn.sendall(data)
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                part = conn.recv(65536)
            except TimeoutError:
                return got, None
            if not part:
                return got, "closed"
            got += part
        return got, None


def request_bytes(method, path, body, headers):
    lines = [
        f"{method} {path} HTTP/1.1",
        *(f"{k}: {v}" for k, v in headers.items()),
        f"Content-Length: {len(body)}",
        "",
        "",
    ]
    return "\r\n".join(lines).encode() + body


def use_request(server):
    """A whole "Use these settings" of the explorer's own page, token and all."""
    body = json.dumps(body_of_use()).encode()
    return request_bytes(
        "POST",
        "/api/use",
        body,
        {"Host": f"127.0.0.1:{server.port}", "Content-Type": "application/json", ex.TOKEN_HEADER: server.token},
    )


def body_of_use():
    return body(option="Columns", wait="999", mode="Conservative")


@pytest.mark.parametrize(
    "method, path, headers",
    [
        ("POST", "/api/use", {"Origin": "http://localhost:1"}),  # another site's page
        ("POST", "/api/use", {"Origin": "null"}),  # a sandboxed page
        ("POST", "/api/use", {"Host": "rebound.example:{port}"}),  # a name rebound to 127.0.0.1
        ("POST", "/api/use", {"TOKEN": None}),  # no token
        ("POST", "/api/elsewhere", {}),  # 404
        ("PUT", "/api/use", {}),  # 405
        ("GET", "/api/config", {}),  # answered, its body unread
    ],
)
def test_the_body_of_a_refused_request_is_never_taken_for_a_request(explorer, settings_dir, method, path, headers):
    # What a page of any origin can send with fetch(..., {mode: "no-cors"}): a text
    # body that is itself the explorer's own request to write the settings file.
    sent = {"Host": f"127.0.0.1:{explorer.port}", "Content-Type": "text/plain", ex.TOKEN_HEADER: explorer.token}
    for k, v in headers.items():
        if k == "TOKEN":
            del sent[ex.TOKEN_HEADER]
        else:
            sent[k] = v.format(port=explorer.port)
    got, end = raw(explorer, request_bytes(method, path, use_request(explorer), sent), timeout=5)
    assert got.count(b"HTTP/1.1 ") == 1, got
    assert end == "closed"
    assert not (settings_dir / contract.SETTINGS_FILE).exists()
    still_serving(explorer)


@pytest.mark.parametrize(
    "token",
    [
        lambda t: None,
        lambda t: "",
        lambda t: "wrong",
        lambda t: t + "x",
        lambda t: t[:-1],
        lambda t: t.upper(),
    ],
    ids=["none", "empty", "wrong", "longer", "shorter", "other case"],
)
@pytest.mark.parametrize(
    "method, path, sent",
    [
        ("GET", "/api/config", None),
        ("POST", "/api/figures", GOOD),
        ("POST", "/api/use", body_of_use()),
    ],
)
def test_the_api_answers_only_a_request_with_the_servers_token(explorer, settings_dir, token, method, path, sent):
    status, answer = ask(explorer, method, path, sent, {ex.TOKEN_HEADER: token(explorer.token)})
    assert status == 403 and "token is missing or wrong" in answer["error"]
    assert not (settings_dir / contract.SETTINGS_FILE).exists()


def test_the_pages_own_files_need_no_token_and_the_address_carries_it(explorer):
    assert re.fullmatch(rf"http://127\.0\.0\.1:{explorer.port}/\?token={re.escape(explorer.token)}", explorer.url)
    for path in ("/", "/explorer.js", "/explorer.css"):
        status, _ = ask(explorer, "GET", path, headers={ex.TOKEN_HEADER: None})
        assert status == 200
    other = ex.serve(port=0, settings_dir=explorer.settings_path.parent)
    try:
        assert other.token != explorer.token and len(other.token) >= 40
    finally:
        ex.stop(other)


@pytest.fixture
def strict_explorer(settings_dir):
    """An explorer that gives a request one second to arrive and serves four connections."""
    server = ex.serve(port=0, settings_dir=settings_dir, read_deadline=1.0, max_connections=4)
    yield server
    ex.stop(server)


def slow_clients(server):
    """Three clients that never finish their request: half a header, a body shorter than
    its length, and one that sends a byte of its header every 0.2 s."""
    half_header = b"POST /api/figures HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Le" % server.port
    short_body = request_bytes(
        "POST", "/api/figures", b"{}", {"Host": f"127.0.0.1:{server.port}", ex.TOKEN_HEADER: server.token}
    )
    short_body = short_body.replace(b"Content-Length: 2", b"Content-Length: 200")
    conns = []
    for data in (half_header, short_body):
        conn = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        conn.sendall(data)
        conns.append(conn)
    trickle = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    stop = threading.Event()

    def drip():
        for byte in b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200:
            if stop.wait(0.2):
                return
            try:
                trickle.send(bytes([byte]))
            except OSError:
                return

    threading.Thread(target=drip, daemon=True).start()
    return conns + [trickle], stop


def test_a_slow_client_is_dropped_and_the_others_are_answered_meanwhile(strict_explorer):
    conns, stop = slow_clients(strict_explorer)
    try:
        started = time.monotonic()
        still_serving(strict_explorer)  # one slot is left for it
        # Each is dropped at its deadline of 1 s (10 s leaves room for a loaded machine;
        # without a deadline they are held for as long as they care to stay).
        for conn in conns:
            conn.settimeout(max(0.1, started + 10 - time.monotonic()))
            try:
                while conn.recv(4096):
                    pass
            except (TimeoutError, ConnectionResetError) as e:
                assert isinstance(e, ConnectionResetError), "a slow client was still held after 10 s"
        still_serving(strict_explorer)
    finally:
        stop.set()
        for conn in conns:
            conn.close()


def test_connections_beyond_the_bound_are_turned_away_and_none_is_held_for_long(strict_explorer):
    def serving():
        return {t for t in threading.enumerate() if "serve_connection" in repr(t)}

    before = serving()
    conns = []
    try:
        for _ in range(12):
            conn = socket.create_connection(("127.0.0.1", strict_explorer.port), timeout=10)
            conn.sendall(b"GET /api/config HTTP/1.1\r\nHost: 127.0")  # half a header, and no more
            conns.append(conn)
        time.sleep(0.3)
        turned_away = 0
        for conn in conns:
            conn.settimeout(2)
            try:
                turned_away += conn.recv(4096).startswith(b"HTTP/1.1 503 ")
            except TimeoutError:
                pass
        assert turned_away >= 8
        assert len(serving() - before) <= 4
        deadline = time.monotonic() + 10
        while True:  # once the held ones are dropped at their deadline, the server answers again
            try:
                still_serving(strict_explorer)
                break
            except AssertionError:
                assert time.monotonic() < deadline
                time.sleep(0.2)
    finally:
        for conn in conns:
            conn.close()


# ------------------------------------------------------------------ the figures


def losses_and_ahead(final_balance, base_unit, initial, loss_limit, sessions):
    """From the odds module's final balances, by plain sums and repeated convolution:
    the chance of losing at least 80 % of the limit, of being ahead after one session
    and after `sessions` in a row."""
    lose_most = sum(p for b, p in final_balance if initial - b >= 0.8 * loss_limit - 1e-9)
    ahead_1 = sum(p for b, p in final_balance if b > initial + 1e-9)
    profits = [round((b - initial) / base_unit) for b, _ in final_balance]  # in base units
    low, high = min(profits), max(profits)
    one = np.zeros(high - low + 1)
    for k, (_, p) in zip(profits, final_balance):
        one[k - low] += p
    total = np.ones(1)
    for _ in range(sessions):
        total = np.convolve(total, one)
    ahead_n = float(total[np.arange(len(total)) + sessions * low > 0].sum())
    return lose_most, ahead_1, ahead_n


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
@pytest.mark.parametrize(
    "settings",
    [
        GOOD,
        body(sessions=3, table_limit=25),
        body(base_unit=0.5, balance=40, goal=10, loss_limit=40, table_limit=12, sessions=4),
        body(base_unit=2, balance=100, goal=10, loss_limit=16, table_limit=14, sessions=1),
        body(goal=30, loss_limit=90, table_limit=9),  # the table limit ends some sessions
    ],
)
def test_figures_are_the_live_sessions(shared, settings, mode):
    settings = dict(settings, mode=mode)
    f = solved(shared, "figures", settings)["result"]
    args = [settings[k] for k in ("base_unit", "balance", "goal", "loss_limit")]
    d = tarvolen_odds.live_distribution(*args, mode=mode, table_limit=settings["table_limit"], spins=False)
    assert f["mode"] == mode
    assert f["outcomes"] == pytest.approx(d["outcomes"], abs=1e-12)
    assert f["reach_goal"] == pytest.approx(d["outcomes"]["Won"], abs=1e-12)
    for key in ("expected_profit", "expected_spins", "expected_wagered"):
        assert f[key] == pytest.approx(d[key], rel=1e-9), key
    assert f["limit_chance"] == pytest.approx(d["limit_probability"], abs=1e-15)
    assert f["largest_stake"] * 100 == d["largest_stake_cents"]
    # The odds module's own count of the sessions that lose most, and of their mean loss.
    assert f["lose_most"] == pytest.approx(d["lose_most_probability"], abs=1e-12)
    if f["mean_loss_when_missed"] is not None:
        assert f["mean_loss_when_missed"] == pytest.approx(d["mean_loss_when_missed"], rel=1e-9)
    lose_most, ahead_1, ahead_n = losses_and_ahead(
        d["final_balance"], settings["base_unit"], settings["balance"], settings["loss_limit"], settings["sessions"]
    )
    assert (f["lose_most"], f["ahead_1"], f["ahead_n"]) == pytest.approx((lose_most, ahead_1, ahead_n), abs=1e-12)


def test_the_modes_and_the_table_limit_change_the_figures(shared):
    # The live session of Conservative play, and one whose table limit ends it, are not
    # Standard play without a limit: each answer is of its own game.
    answers = {
        (mode, limit): solved(shared, "figures", body(mode=mode, table_limit=limit, loss_limit=90))["result"]
        for mode in ("Standard", "Conservative")
        for limit in (9, 500)
    }
    chances = {key: a["reach_goal"] for key, a in answers.items()}
    assert len(set(chances.values())) == 4, chances
    assert answers[("Standard", 9)]["outcomes"]["Table Limit"] + answers[("Standard", 9)]["outcomes"]["Tied"] > 0


def test_the_simulated_sessions_chance_is_exacts(shared):
    r = solved(shared, "simulated", body(mode="Conservative", table_limit=9))["result"]
    exact = tarvolen_odds.exact(1, 100, 20, 50)
    assert (r["reach_goal"], r["expected_profit"]) == pytest.approx((exact["probability"], exact["expected_profit"]))


def test_a_loss_of_exactly_80_percent_counts_as_losing_most():
    # Base unit 1, loss limit 50: a session can end exactly 40 down.
    final = tarvolen_odds.live_distribution(1, 100, 20, 50, table_limit=500, spins=False)["final_balance"]
    at_line = sum(p for b, p in final if b == 60)
    assert at_line > 0
    f = ef.figures(cents_of(GOOD))
    below = sum(p for b, p in final if b < 60)
    assert f["lose_most"] == pytest.approx(below + at_line, abs=1e-15)


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
@pytest.mark.parametrize("limit_step", [-1, 0, 1])
def test_table_limit_chance_on_either_side_of_the_largest_stake(mode, limit_step):
    # The largest stake a live session of base unit 1, goal 20 and loss limit 20 places
    # without a table limit is its limit-free largest stake: a limit one below it ends
    # some sessions, the stake itself and one above never do.
    largest = tarvolen_odds.live(1, 100, 20, 20, mode=mode)["largest_stake_cents"] / 100
    s = cents_of(body(goal=20, loss_limit=20, mode=mode, table_limit=largest + limit_step))
    f = ef.figures(s)
    expected = tarvolen_odds.live(1, 100, 20, 20, mode=mode, table_limit=largest + limit_step)
    assert f["limit_chance"] == pytest.approx(expected["limit_probability"], abs=1e-15)
    assert (f["limit_chance"] > 0) == (limit_step < 0)
    assert f["largest_stake"] == (largest if limit_step >= 0 else expected["largest_stake_cents"] / 100)


def test_the_wallet_is_player_figures(shared):
    r = solved(shared, "wallet", GOOD)["result"]
    d = tarvolen_odds.live_distribution(1, 100, 20, 50, table_limit=500, spins=False)
    outcome = ef.pf.Outcome.from_distribution(d["final_balance"], 100, 10000, 0.0, 0.0)
    assert r["wallet_lost"] == pytest.approx(ef.pf.wallet_lost_before_doubling(outcome, 10000, 5000), abs=1e-12)


# ------------------------------------------------------------------ map and chips


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
def test_map_cells_are_the_live_chances_of_their_settings_and_mark_the_choice_and_the_best(shared, mode):
    settings = body(mode=mode, table_limit=9)
    m = solved(shared, "map", settings)["result"]
    assert m["mode"] == mode
    assert 20 in m["goals"] and 50 in m["loss_limits"] and m["chosen"] == {"goal": 20, "loss_limit": 50}
    assert len(m["cells"]) == len(m["goals"]) * len(m["loss_limits"])
    assert max(m["loss_limits"]) <= GOOD["balance"]
    for cell in m["cells"]:
        r = live(settings, goal=cell["goal"], loss_limit=cell["loss_limit"])
        assert cell["chance"] == pytest.approx(r["probability"], abs=1e-12), cell
        assert cell["expected_profit"] == pytest.approx(r["expected_profit"], rel=1e-9), cell
    for best, figure in (("best_by_chance", "chance"), ("best_by_profit", "expected_profit")):
        top = max(c[figure] for c in m["cells"])
        cell = next(c for c in m["cells"] if (c["goal"], c["loss_limit"]) == (m[best]["goal"], m[best]["loss_limit"]))
        assert cell[figure] == top


def test_map_loss_limits_stop_at_the_balance(shared):
    m = solved(shared, "map", body(loss_limit=100))["result"]
    assert max(m["loss_limits"]) == 100 and m["chosen"]["loss_limit"] == 100
    assert len(set(m["loss_limits"])) == len(m["loss_limits"]) > 1


@pytest.mark.parametrize(
    "mode, table_limit, unplayed, by_chance, by_profit",
    [
        ("Standard", 500, {25: "above the goal"}, 5, 5),
        ("Standard", 8, {25: "above the goal", 5: "first stake (10) is above the table limit"}, 0.1, 2),
        ("Conservative", 500, {25: "above the goal"}, 5, 5),
    ],
)
def test_chips_are_solved_each_as_the_base_unit_of_the_live_session(
    shared, mode, table_limit, unplayed, by_chance, by_profit
):
    settings = body(chips=[25, 0.5, 1, 5, 2, 0.1], table_limit=table_limit, mode=mode)
    rows = solved(shared, "chips", settings)["result"]
    by_chip = {r["chip"]: r for r in rows["rows"]}
    assert list(by_chip) == [0.1, 0.5, 1, 2, 5, 25]
    for chip, why in unplayed.items():
        assert why in by_chip[chip]["why"] and "chance" not in by_chip[chip]
    for chip in {0.1, 0.5, 1, 2, 5} - set(unplayed):
        r = live(settings, base_unit=chip)
        assert by_chip[chip]["chance"] == pytest.approx(r["probability"], abs=1e-12)
        assert by_chip[chip]["expected_profit"] == pytest.approx(r["expected_profit"], rel=1e-9)
        assert by_chip[chip]["limit_chance"] == pytest.approx(r["limit_probability"], abs=1e-15)
    assert (rows["best_by_chance"], rows["best_by_profit"]) == ({"chip": by_chance}, {"chip": by_profit})


def test_the_pick_is_tarvolen_optimal_base_units_and_says_when_a_live_session_would_not_play_it(shared):
    # Goal 20, loss limit 50 with chips 1, 2 and 5 (a few seconds: 10000 sessions a chip).
    r = solved(shared, "pick", body(chips=[1, 2, 5]), timeout=120)["result"]
    assert r["chip"] in (1, 2, 5) and 0 < r["estimate_percent"] <= 100 and r["not_played"] is None
    # A table limit below every first stake: whatever it picks, a live session would not bet with it.
    r = solved(shared, "pick", body(chips=[1, 2], table_limit=1), timeout=120)["result"]
    assert "above the table limit" in r["not_played"]


@pytest.mark.parametrize(
    "settings, refused",
    [
        # (goal + loss limit) / chip over the chips the pick plays, against the bound.
        (body(chips=[0.1], balance=1800, goal=1800, loss_limit=1800), False),  # 36,000: at the bound
        (body(chips=[0.1], balance=1900, goal=1800, loss_limit=1800.01), True),
        (body(chips=[0.1, 0.5], balance=1600, goal=1600, loss_limit=1500), True),  # 31,000 + 6,200
        (body(chips=[0.1, 5000], balance=1800, goal=1800, loss_limit=1800), False),  # 5000 is not played
        (body(chips=[0.1, 0.5, 1, 2, 5, 25], base_unit=100000, **dict.fromkeys(LARGE_AMOUNTS, 10000000)), True),
    ],
)
def test_a_pick_that_would_be_long_is_refused_before_it_starts(shared, settings, refused):
    if refused:
        status, answer = ask(shared, "POST", "/api/pick", settings)
        assert status == 413 and "too large for the pick" in answer["error"], answer
    else:
        # Not solved here (it would take some 30 s): taken as the server takes it.
        assert ef.pick_size(ex.settings_of(ex.decode(json.dumps(settings).encode()), "pick")) <= ef.PICK_SIZE


# ------------------------------------------------------------------ solves in the background

LARGE = body(balance=6000, goal=3000, loss_limit=3000)  # estimated above the background's bound in both modes
HUGE = body(balance=10000, goal=6000, loss_limit=4000)  # many seconds


def children_of(pid):
    """The pids of a process's children (Linux). A thread may end while it is read."""
    found = set()
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            found |= {int(p) for p in (task / "children").read_text().split()}
        except (FileNotFoundError, ProcessLookupError):  # a thread that ended as it was read
            pass
    return found


def running(pid):
    """Whether a process runs (Linux): it exists and is no zombie."""
    try:
        return "zombie" not in Path(f"/proc/{pid}/status").read_text()
    except (FileNotFoundError, ProcessLookupError):  # gone before the open, or while it was read
        return False


def test_settings_estimated_as_slow_answer_in_the_background(shared, monkeypatch):
    # Every setting counts as slow here, so that a quick one shows the way.
    monkeypatch.setattr(ex, "BACKGROUND_ABOVE", 0.0)
    status, answer = ask(shared, "POST", "/api/figures", body(goal=30))
    assert status == 202 and answer["state"] in ("queued", "running") and answer["estimate"] > 0
    while status == 202:
        status, answer = ask(shared, "GET", f"/api/jobs/{answer['job']}")
    assert status == 200 and answer["state"] == "done"
    assert answer["result"]["reach_goal"] == pytest.approx(live(GOOD, goal=30)["probability"], abs=1e-12)


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
def test_the_estimate_of_large_settings_sends_them_to_the_background(mode):
    assert ef.figures_seconds(cents_of(dict(LARGE, mode=mode))) > ex.BACKGROUND_ABOVE
    assert ef.figures_seconds(cents_of(dict(GOOD, mode=mode))) < ex.BACKGROUND_ABOVE / 100


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the job's process from /proc")
def test_a_cancelled_job_ends_its_solve(explorer):
    status, answer = ask(explorer, "POST", "/api/figures", HUGE)
    assert status == 202
    job = explorer.solver.get(answer["job"])
    deadline = time.monotonic() + 10
    while job.pid is None or not running(job.pid):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    status, cancelled = ask(explorer, "POST", f"/api/jobs/{answer['job']}/cancel", {})
    assert status == 200 and cancelled["state"] == "cancelled"
    deadline = time.monotonic() + 5
    while running(job.pid):
        assert time.monotonic() < deadline, "the cancelled solve still runs"
        time.sleep(0.02)
    assert ask(explorer, "GET", f"/api/jobs/{answer['job']}")[1]["state"] == "cancelled"
    still_serving(explorer)


@pytest.fixture
def crashing_explorer(settings_dir):
    # The jobs' processes run explorer_faults.run: it brings its process down on base
    # unit 0.13 (as a solve that overruns its memory would), and writes to standard
    # output on 0.19.
    import explorer_faults

    server = ex.serve(port=0, settings_dir=settings_dir, run=explorer_faults.run)
    yield server
    ex.stop(server)


@pytest.mark.parametrize("kind", ["figures", "map", "chips"])
def test_a_solve_that_brings_its_process_down_costs_only_its_own_answer(crashing_explorer, kind):
    extra = {"chips": [0.13]} if kind == "chips" else {}
    failed = solved(crashing_explorer, kind, body(base_unit=0.13, goal=2.6, loss_limit=5.2, **extra))
    assert failed["state"] == "failed" and "the solver stopped (SIGABRT) on these settings" in failed["error"]
    still_serving(crashing_explorer)


def test_what_a_solve_writes_to_standard_output_is_not_taken_for_an_answer(crashing_explorer):
    for _ in range(2):
        f = solved(crashing_explorer, "figures", body(base_unit=0.19, goal=3.8, loss_limit=3.8))
        assert f["state"] == "done"
        assert f["result"]["reach_goal"] == pytest.approx(
            live(GOOD, base_unit=0.19, goal=3.8, loss_limit=3.8)["probability"], abs=1e-12
        )


@pytest.fixture
def overrunning_explorer(settings_dir):
    # explorer_faults.run never ends a solve of base unit (or chip) 0.17; every lane
    # here allows a job 1 s.
    import explorer_faults

    server = ex.serve(
        port=0, settings_dir=settings_dir, run=explorer_faults.run, deadlines=dict.fromkeys(ex.DEADLINES, 1.0)
    )
    yield server
    ex.stop(server)


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the job's process from /proc")
@pytest.mark.parametrize("kind", ["figures", "pick"])
def test_a_job_past_its_deadline_is_killed_and_answered_and_its_lane_goes_on(overrunning_explorer, kind):
    # Two overrunning jobs, the pick's second queued behind its first (one at a time).
    overrun = body(base_unit=0.17, goal=3.4, loss_limit=6.8, **({"chips": [0.17]} if kind == "pick" else {}))
    jobs = [ask(overrunning_explorer, "POST", f"/api/{kind}", overrun)[1]["job"] for _ in range(2)]
    pids = []
    for job_id in jobs:
        deadline = time.monotonic() + 20
        while (answer := ask(overrunning_explorer, "GET", f"/api/jobs/{job_id}")[1])["state"] in ("queued", "running"):
            assert time.monotonic() < deadline, "the job outlived its deadline"
        assert answer["state"] == "failed"
        assert answer["error"].startswith("the solve took longer than the explorer allows (1 s) and was stopped")
        pids.append(overrunning_explorer.solver.get(job_id).pid)
    deadline = time.monotonic() + 5
    while any(running(pid) for pid in pids):
        assert time.monotonic() < deadline, "a solve past its deadline still runs"
        time.sleep(0.02)
    # A job the lane's 1 s holds even under the sanitizers: a pick of one chip whose
    # sessions last a few spins.
    good = body(goal=2, loss_limit=4, chips=[1]) if kind == "pick" else GOOD
    assert solved(overrunning_explorer, kind, good, timeout=30)["state"] == "done"


def forkserver_of(pid):
    """The fork server among a process's children (Linux): its command line names it."""
    for child in children_of(pid):
        try:
            if b"forkserver" in Path(f"/proc/{child}/cmdline").read_bytes():
                return child
        except FileNotFoundError:
            pass
    return None


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the explorer's processes from /proc")
def test_a_job_is_cancelled_even_after_the_fork_server_was_killed(settings_dir):
    proc, address = start_explorer_process(settings_dir)
    pid = None
    try:
        still_serving(address)
        forkserver = forkserver_of(proc.pid)
        assert forkserver is not None
        # Tens of seconds (ratio 10,000, no table limit to speak of): it runs on through the test.
        long = body(base_unit=0.01, balance=100, goal=50, loss_limit=50, table_limit=100000)
        status, answer = ask(address, "POST", "/api/figures", long)
        assert status == 202
        deadline = time.monotonic() + 10
        while not (jobs := children_of(forkserver)):
            assert time.monotonic() < deadline, "the solve did not start"
            time.sleep(0.02)
        (pid,) = jobs
        os.kill(forkserver, signal.SIGKILL)
        while running(forkserver):
            time.sleep(0.02)
        # A new job: multiprocessing then records the first job's process as ended (255).
        still_serving(address)
        status, cancelled = ask(address, "POST", f"/api/jobs/{answer['job']}/cancel", {})
        assert status == 200 and cancelled["state"] == "cancelled"
        deadline = time.monotonic() + 5
        while running(pid):
            assert time.monotonic() < deadline, "the cancelled solve still runs"
            time.sleep(0.02)
    finally:
        proc.kill()
        proc.communicate()
        if pid is not None and running(pid):
            os.kill(pid, signal.SIGKILL)


# ------------------------------------------------------------------ the settings file


class TableStops(Exception):
    """Ends the scripted table."""


def test_used_settings_are_the_file_a_live_session_picks_up(explorer, settings_dir, host, monkeypatch):
    status, answer = ask(
        explorer, "POST", "/api/use", body(base_unit=0.5, option="Columns", wait="2", mode="Conservative")
    )
    assert status == 200
    path = settings_dir / contract.SETTINGS_FILE
    assert answer["written"] == str(path)
    saved = json.loads(path.read_text())
    assert saved == {
        contract.KEY_STRATEGY: "Tarvolen",
        contract.KEY_OPTION: "Columns",
        "wait": "2",
        "mode": "Conservative",
        "base_unit": 0.5,
        "initial_balance": 100,
        "goal": 20,
        "max_loss": 50,
        "table_limit": 500,
    }
    assert sorted(p.name for p in settings_dir.iterdir()) == [contract.SETTINGS_FILE]  # no temporary file left

    monkeypatch.setenv("APPDATA", str(settings_dir.parent))
    scans = []
    monkeypatch.setattr(Tarvolen, "scan_n_numbers", lambda *a: scans.append(a[6]))
    host.answer(
        is_light=Script(False),
        can_I_bet=True,
        bet_time_closed=True,
        result_check=Script(1, TableStops()),
        max_bets=[0, 0, 0, 0, 0, 1000],
        optimize_bet_placement="Old way",
        find_best_combination=lambda *a: {1: 1},
        format_time=lambda seconds: f"{seconds} s",
    )
    Tarvolen.Tarvolen_Strategy("sim", "t1", "USD", 1, 100, 1, 50, 0, "me@example.org", 7, False)
    assert host.calls("click_on_column") and not host.calls("click_on_twelve")
    assert scans == [2]
    assert path.read_bytes() == b""  # taken out for the session


def test_refused_settings_leave_the_file_as_it_was(explorer, settings_dir):
    assert ask(explorer, "POST", "/api/use", body(option="Dozens", wait="", mode="Standard"))[0] == 200
    before = (settings_dir / contract.SETTINGS_FILE).read_bytes()
    status, answer = ask(explorer, "POST", "/api/use", body(goal=0.001, option="Columns", wait="", mode="Standard"))
    assert status == 400 and "whole cents" in answer["error"]
    assert (settings_dir / contract.SETTINGS_FILE).read_bytes() == before


@pytest.mark.parametrize(
    "settings",
    [
        body(base_unit=0.01, **dict.fromkeys(LARGE_AMOUNTS, 10000000)),  # estimated far above 60 s
        body(loss_limit=200),
        body(sessions=0),
    ],
)
def test_settings_the_explorer_cannot_solve_are_never_written(explorer, settings_dir, settings):
    refused = ask(explorer, "POST", "/api/figures", settings)
    assert refused[0] in (400, 413)
    assert ask(explorer, "POST", "/api/use", dict(settings, option="Dozens", wait="")) == refused
    assert not (settings_dir / contract.SETTINGS_FILE).exists()


@pytest.mark.parametrize(
    "where, message",
    [
        (lambda tmp: tmp / "not_a_folder", "not_a_folder is a file, not a folder"),
        (
            lambda tmp: tmp / "not_a_folder" / contract.SETTINGS_FOLDER,
            "not_a_folder, on the way to the settings folder",
        ),
    ],
)
def test_a_settings_folder_that_cannot_be_written_is_said_and_the_server_goes_on(tmp_path, where, message):
    (tmp_path / "not_a_folder").write_text("a file where the settings folder should be")
    server = ex.serve(port=0, settings_dir=where(tmp_path))
    try:
        status, answer = ask(server, "POST", "/api/use", body(option="Dozens", wait="", mode="Standard"))
        assert status == 500 and "could not be written" in answer["error"] and message in answer["error"]
        assert "File exists" not in answer["error"]
        still_serving(server)
    finally:
        ex.stop(server)
    assert (tmp_path / "not_a_folder").read_text() == "a file where the settings folder should be"


USE = body(option="Columns", wait="3", mode="Standard")


@pytest.mark.skipif(os.name != "posix", reason="links and modes as POSIX has them")
@pytest.mark.parametrize("mode", [0o644, 0o640, 0o600])
def test_a_saved_settings_file_keeps_its_mode(explorer, settings_dir, mode):
    settings_dir.mkdir(parents=True)
    path = settings_dir / contract.SETTINGS_FILE
    path.write_text("")
    path.chmod(mode)
    assert ask(explorer, "POST", "/api/use", USE)[0] == 200
    assert (path.stat().st_mode & 0o7777) == mode and json.loads(path.read_text())["wait"] == "3"


@pytest.mark.skipif(os.name != "posix", reason="links and modes as POSIX has them")
def test_a_new_settings_file_gets_the_mode_of_a_plain_open(explorer, settings_dir):
    assert ask(explorer, "POST", "/api/use", USE)[0] == 200
    umask = os.umask(0o022)
    os.umask(umask)
    assert ((settings_dir / contract.SETTINGS_FILE).stat().st_mode & 0o777) == 0o666 & ~umask


@pytest.mark.skipif(os.name != "posix", reason="links as POSIX has them")
@pytest.mark.parametrize("target_exists", [True, False])
def test_a_settings_file_that_is_a_link_stays_a_link_and_its_target_is_written(
    explorer, settings_dir, tmp_path, target_exists
):
    real = tmp_path / "elsewhere" / "settings.json"
    real.parent.mkdir()
    if target_exists:
        real.write_text("{}")
        real.chmod(0o640)
    settings_dir.mkdir(parents=True)
    link = settings_dir / contract.SETTINGS_FILE
    link.symlink_to(os.path.relpath(real, settings_dir))
    assert ask(explorer, "POST", "/api/use", USE)[0] == 200
    assert link.is_symlink() and json.loads(real.read_text())[contract.KEY_OPTION] == "Columns"
    if target_exists:
        assert (real.stat().st_mode & 0o777) == 0o640
    assert sorted(p.name for p in real.parent.iterdir()) == ["settings.json"]  # no temporary file left


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="a FIFO in the settings file's place (POSIX)")
def test_a_settings_file_that_is_no_regular_file_is_said(explorer, settings_dir):
    settings_dir.mkdir(parents=True)
    os.mkfifo(settings_dir / contract.SETTINGS_FILE)
    status, answer = ask(explorer, "POST", "/api/use", USE)
    assert status == 500 and "is not a regular file" in answer["error"]


# ------------------------------------------------------------------ Ctrl-C


def start_explorer_process(settings_dir, env=None):
    proc = subprocess.Popen(
        [sys.executable, "-m", "tools.explorer", "--port", "0", "--settings-dir", str(settings_dir)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=python_env(env),
    )
    line = proc.stdout.readline()
    match = re.fullmatch(r"Tarvolen risk explorer: http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]{40,})\n", line)
    assert match, line + proc.stderr.read()
    return proc, type("Address", (), {"port": int(match.group(1)), "token": match.group(2)})()


@pytest.mark.skipif(sys.platform == "win32", reason="SIGTERM as a signal")
def test_saves_under_way_when_the_server_stops_are_finished_or_never_begun(settings_dir):
    # Players pressing "Use these settings" while the explorer is stopped: the settings
    # file stays whole, and no temporary file of a save is left beside it. The server
    # stops with its connections' threads in mid-request; the interpreter never frees
    # what their frames hold at its exit, which the sanitizers' leak check would report
    # as leaked (their frames live in memory it does not scan), so it is off for this
    # server alone: the other explorer tests stop it idle, with the check on.
    no_leak_check = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"} if SANITIZER_RUN else None
    for _ in range(2):
        proc, address = start_explorer_process(settings_dir, no_leak_check)
        stop = threading.Event()

        def press():
            while not stop.is_set():
                with contextlib.suppress(OSError, http.client.HTTPException):
                    ask(address, "POST", "/api/use", USE)

        pressing = [threading.Thread(target=press) for _ in range(6)]
        for t in pressing:
            t.start()
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=6 * STOPS_WITHIN)
        stop.set()
        for t in pressing:
            t.join()
        assert proc.returncode == 0
        assert sorted(p.name for p in settings_dir.iterdir()) == [contract.SETTINGS_FILE]
        assert json.loads((settings_dir / contract.SETTINGS_FILE).read_text())["wait"] == "3"


# Seconds from Ctrl-C to the end of the process. Under the sanitizers the interpreter's
# exit alone (the leak check over every allocation, each unwound in full) took 3.5–5.3 s on
# a quiet machine; a server that waits for a solve, or never stops, takes minutes.
STOPS_WITHIN = 30 if SANITIZER_RUN else 5
LONGER_THAN_THE_STOP = body(balance=15000, goal=9000, loss_limit=6000)  # some 35 s, slower under the sanitizers


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the server's children from /proc")
@pytest.mark.parametrize("presses", [1, 2])  # two: 5 ms apart, the second while the server closes
@pytest.mark.parametrize("while_solving", [False, True])
def test_ctrl_c_stops_the_server_promptly_and_cleanly(settings_dir, while_solving, presses):
    proc, address = start_explorer_process(settings_dir)
    try:
        still_serving(address)
        servers = children_of(proc.pid)  # the fork server (and multiprocessing's resource tracker)
        assert servers
        workers = set(servers)
        if while_solving:
            assert ask(address, "POST", "/api/figures", LONGER_THAN_THE_STOP)[0] == 202
            deadline = time.monotonic() + 10
            while not (jobs := set().union(*(children_of(s) for s in servers))):
                assert time.monotonic() < deadline, "the solve did not start"
                time.sleep(0.02)
            workers |= jobs
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        if presses == 2:
            time.sleep(0.005)
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=6 * STOPS_WITHIN)
        assert time.monotonic() - started < STOPS_WITHIN
        assert proc.returncode == 0, err
        assert out.strip().endswith("stopped") and "Traceback" not in err
        deadline = time.monotonic() + 5
        while any(running(w) for w in workers):
            assert time.monotonic() < deadline, "a solver process outlived the server"
            time.sleep(0.05)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


@pytest.mark.parametrize("solves", ["0", "17", "100000"])
def test_solves_beyond_the_bounds_are_one_sentence_and_exit_2(capsys, solves):
    with pytest.raises(SystemExit) as exit_:
        ex.main(["--port", "0", "--solves", solves])
    assert exit_.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(f"error: give from 1 to {ex.MAX_SOLVES} solves at a time")


# ------------------------------------------------------------------ the page in a browser

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def percent(p):
    return f"{100 * p:.4f} %"


SCREENSHOTS = ROOT / "out" / "screenshots"  # for a person to look at


def needs_chromium(test):
    """A test of the page in the system's headless Chromium."""
    test = pytest.mark.skipif(SANITIZER_RUN, reason="the browser stays with the normal run")(test)
    return pytest.mark.skipif(
        not CHROMIUM and not os.environ.get("CI"), reason="no system Chromium (scripts/test.sh installs it)"
    )(test)


@pytest.fixture
def browser_page(explorer):
    """A page of the explorer in headless Chromium (1400 x 900), and the errors it raised."""
    from playwright import sync_api

    with sync_api.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1400, "height": 900})
        errors = []
        page.on("pageerror", lambda e: errors.append(str(e)))
        page.goto(explorer.url)
        yield page
        browser.close()
    assert errors == []


def shown(page, element_id, value, timeout=20000):
    """Waits until the page shows `value` in the element (its data-value)."""
    page.wait_for_function(
        "([id, v]) => Number(document.getElementById(id).dataset.value) === v", arg=[element_id, value], timeout=timeout
    )


def type_settings(page, settings):
    for name, value in settings.items():
        if name == "mode":
            page.select_option("#mode", value)
        else:
            page.fill(f"#{name}", "")
            page.locator(f"#{name}").press_sequentially(str(value), delay=15)


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
@needs_chromium
def test_the_page_answers_as_the_player_types(explorer, settings_dir, browser_page, mode):
    page = browser_page
    settings = {
        "base_unit": 1,
        "balance": 1000,
        "goal": 100,
        "loss_limit": 500,
        "table_limit": 25,
        "sessions": 10,
        "mode": mode,
    }
    args = [settings[k] for k in ("base_unit", "balance", "goal", "loss_limit")]
    d = tarvolen_odds.live_distribution(*args, mode=mode, table_limit=25, spins=False)
    lose_most, _, ahead_n = losses_and_ahead(d["final_balance"], 1, 1000, 500, 10)

    shown(page, "f_reach_goal", live(GOOD)["probability"])  # the defaults, Standard play
    type_settings(page, settings)
    shown(page, "f_reach_goal", d["probability"])
    assert page.text_content("#f_reach_goal") == percent(d["probability"])
    assert page.text_content("#f_title") == f"The live session, {mode} play"
    for word, element in (("Won", "f_won"), ("Lost", "f_lost"), ("Table Limit", "f_table_limit"), ("Tied", "f_tied")):
        shown(page, element, d["outcomes"][word])
    shown(page, "f_expected_profit", d["expected_profit"])
    shown(page, "f_expected_spins", d["expected_spins"])
    shown(page, "f_limit_chance", d["limit_probability"])
    assert float(page.get_attribute("#f_lose_most", "data-value")) == pytest.approx(lose_most, abs=1e-12)
    assert float(page.get_attribute("#f_ahead_n", "data-value")) == pytest.approx(ahead_n, abs=1e-12)
    assert page.text_content("#f_lose_most_label") == "Chance of losing 400 or more"
    # Beside it, the simulated session's chance, named as what the host's estimate measures.
    shown(page, "f_simulated", tarvolen_odds.exact(*args)["probability"])
    assert "what the host's estimate (10000 simulated sessions) measures" in page.text_content("#figures")

    # The map of that mode, with the choice marked on its own cell.
    page.wait_for_selector("#map_chosen[data-goal='100'][data-loss-limit='500']", timeout=30000)
    page.wait_for_function("() => !document.querySelector('#map .cell:not([data-chance])')", timeout=30000)
    chosen = page.locator("#map .cell[data-goal='100'][data-loss-limit='500']")
    assert float(chosen.get_attribute("data-chance")) == pytest.approx(d["probability"], abs=1e-12)
    # The chips, each solved as the base unit; 25 would start above the table limit.
    page.wait_for_function("() => document.querySelectorAll('.chip-row .pct[data-value]').length === 5", timeout=60000)
    assert float(page.get_attribute(".chip-row[data-chip='5'] .pct", "data-value")) == pytest.approx(
        tarvolen_odds.live(5, 1000, 100, 500, mode=mode, table_limit=25)["probability"], abs=1e-12
    )
    assert "above the table limit" in page.text_content(".chip-row[data-chip='25']")
    assert page.locator("#chips thead th").count() == 4

    # Use these settings: the mode whose figures are shown is the one written.
    page.click("#option_group label:has(input[value=Columns])")
    page.fill("#wait", "2")
    page.click("#use")
    page.wait_for_selector("#saved.ok")
    data = Tarvolen.read_data_from_file(str(settings_dir / contract.SETTINGS_FILE))
    assert Tarvolen.process_data(data) == ("Columns", "2", mode)
    assert (data["base_unit"], data["initial_balance"], data["goal"], data["max_loss"], data["table_limit"]) == (
        1,
        1000,
        100,
        500,
        25,
    )

    # A refused setting: no figure of the old one stays on any card, the saved note goes,
    # and "Use these settings" writes nothing.
    page.fill("#base_unit", "1.005")
    page.wait_for_selector("#message:not([hidden])")
    assert "base unit must be in whole cents" in page.text_content("#message")
    page.wait_for_function(
        """() => !document.querySelector('#figures [data-value]') && !document.querySelector('#map .cell')
                 && !document.querySelector('#chip_rows [data-value]')"""
    )
    assert "saved" not in page.text_content("#saved").lower()
    assert page.is_disabled("#use")
    for status in ("#figures_status", "#map_status", "#chips_status"):
        assert "refused" in page.text_content(status)
    assert page.text_content("#f_lose_most_label") == "Chance of losing most of the limit"  # no old amount
    page.evaluate("() => explorer.request('figures', JSON.stringify({base_unit: 1, bogus: 2}))")
    page.wait_for_function("() => document.getElementById('message').textContent.includes(\"unknown setting 'bogus'\")")
    page.fill("#base_unit", "1")
    page.wait_for_selector("#message", state="hidden")
    shown(page, "f_reach_goal", d["probability"])

    # A change of mode is a change of setting: the other mode's figures, never these.
    other = "Standard" if mode == "Conservative" else "Conservative"
    page.select_option("#mode", other)
    shown(page, "f_reach_goal", live(settings, mode=other)["probability"])
    page.click("#use")
    page.wait_for_selector("#saved.ok")
    assert Tarvolen.process_data(Tarvolen.read_data_from_file(str(settings_dir / contract.SETTINGS_FILE)))[2] == other


# The page's /api/use answers a second late: the request itself leaves at once.
LATE_USE = """() => {
    const own = window.fetch;
    window.fetch = (path, init) => String(path).includes("/api/use")
        ? own(path, init).then((r) => new Promise((done) => setTimeout(() => done(r), 1000)))
        : own(path, init);
}"""


@pytest.mark.parametrize("field, value", [("goal", "25"), ("mode", "Conservative"), ("wait", "4")])
@needs_chromium
def test_a_save_answered_after_the_fields_changed_shows_no_saved_note(browser_page, settings_dir, field, value):
    page = browser_page
    shown(page, "f_reach_goal", live(GOOD)["probability"])
    page.evaluate(LATE_USE)
    with page.expect_response("**/api/use"):
        page.click("#use")
        page.wait_for_timeout(50)
        if field == "mode":
            page.select_option("#mode", value)
        else:
            page.fill(f"#{field}", value)
    page.wait_for_timeout(1300)
    assert "saved" not in page.text_content("#saved").lower()
    saved = json.loads((settings_dir / contract.SETTINGS_FILE).read_text())
    assert (saved["goal"], saved["mode"], saved["wait"]) == (20, "Standard", "")


@needs_chromium
def test_a_not_saved_note_goes_once_a_field_changes(browser_page, settings_dir):
    page = browser_page
    shown(page, "f_reach_goal", live(GOOD)["probability"])
    settings_dir.parent.mkdir(parents=True)
    settings_dir.write_text("a file where the settings folder should be")
    page.click("#use")
    page.wait_for_selector("#saved.bad")
    assert page.text_content("#saved").startswith("Not saved: the settings file could not be written")
    page.fill("#goal", "25")
    page.wait_for_function("() => !document.getElementById('saved').textContent.includes('Not saved')")


@needs_chromium
def test_the_ranking_switch_moves_the_marked_best(browser_page):
    page = browser_page
    # Base unit 1, goal 20, loss limit 50, table limit 8: chip 0.1 has the best chance, 2
    # the best expected profit (5 is not played: its first stake is above the limit).
    shown(page, "f_reach_goal", live(GOOD)["probability"])
    type_settings(page, {"table_limit": 8})
    page.wait_for_selector(".chip-row.best", timeout=60000)
    assert page.get_attribute(".chip-row.best", "data-chip") == "0.1"
    page.wait_for_selector("#map_best", timeout=30000)
    m = [c for c in ef.chance_map(cents_of(body(table_limit=8)))["cells"]]
    best_chance = max(m, key=lambda c: (c["chance"], c["goal"], -c["loss_limit"]))
    best_profit = max(m, key=lambda c: (c["expected_profit"], c["goal"], -c["loss_limit"]))
    assert (page.get_attribute("#map_best", "data-goal"), page.get_attribute("#map_best", "data-loss-limit")) == (
        f"{best_chance['goal']:g}",
        f"{best_chance['loss_limit']:g}",
    )
    page.check("#rank_profit")
    assert page.get_attribute(".chip-row.best", "data-chip") == "2"
    assert (page.get_attribute("#map_best", "data-goal"), page.get_attribute("#map_best", "data-loss-limit")) == (
        f"{best_profit['goal']:g}",
        f"{best_profit['loss_limit']:g}",
    )
    assert page.text_content("#map_title") == "Expected profit by goal and loss limit"
    page.check("#rank_chance")
    assert page.get_attribute(".chip-row.best", "data-chip") == "0.1"


@pytest.mark.parametrize("width, height", [(1400, 900), (1024, 768), (420, 800)])
@needs_chromium
def test_the_page_at_each_width(browser_page, width, height):
    page = browser_page
    page.set_viewport_size({"width": width, "height": height})
    shown(page, "f_reach_goal", live(GOOD)["probability"])
    page.wait_for_function("() => !document.querySelector('#map .cell:not([data-chance])')", timeout=30000)
    page.wait_for_selector("#chips_pick[data-chip]", timeout=120000)
    words = page.locator("#words p")
    title, paragraphs = strategy_words.title_and_paragraphs()
    assert page.text_content("#words_title") == title and words.count() == len(paragraphs)
    page.wait_for_timeout(300)  # the last redraws settle
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(SCREENSHOTS / f"explorer_{width}.png"), full_page=True)
    # While the player types, the settings and the headline figure are both in view
    # (at 1024 x 768 and wider); at any width no two boxes of the page overlap.
    if width >= 1024:
        page.focus("#goal")
        for element in ("#goal", "#table_limit", "#f_reach_goal", "#f_won"):
            box = page.locator(element).bounding_box()
            assert box["y"] >= 0 and box["y"] + box["height"] <= height, element
    overlaps = page.evaluate(
        """() => {
            const boxes = [...document.querySelectorAll('.card, .field, .figure, .chip-row, .top > *')]
                .map((el) => [el, el.getBoundingClientRect()]);
            const out = [];
            for (const [a, ra] of boxes) for (const [b, rb] of boxes) {
                if (a === b || a.contains(b) || b.contains(a)) continue;
                const x = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
                const y = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
                if (x > 1 && y > 1) out.push(`${a.id || a.className} / ${b.id || b.className}`);
            }
            return out;
        }"""
    )
    assert overlaps == []
    assert page.evaluate("() => document.documentElement.scrollWidth") <= width


ATTACK_PAGE = """<!DOCTYPE html><title>elsewhere</title><script>
(async () => {{
    const to = "http://127.0.0.1:{port}/api/use";
    const tries = [
        // A body that is itself the explorer's own request, after one it refuses.
        {{method: "POST", mode: "no-cors", headers: {{"Content-Type": "text/plain"}}, body: {smuggled}}},
        {{method: "POST", mode: "no-cors", headers: {{"Content-Type": "text/plain"}}, body: {settings}}},
        {{method: "POST", headers: {{"Content-Type": "application/json"}}, body: {settings}}},
    ];
    for (const init of tries) {{
        try {{ await fetch(to, init); }} catch (e) {{}}
    }}
    document.title = "done";
}})();
</script>"""


@needs_chromium
def test_a_page_of_another_origin_cannot_write_the_settings_file(explorer, settings_dir):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    from playwright import sync_api

    settings = json.dumps(body_of_use())
    smuggled = use_request(explorer).decode()
    smuggled = smuggled.replace(f"{ex.TOKEN_HEADER}: {explorer.token}\r\n", "")  # another page has no token
    page_text = ATTACK_PAGE.format(port=explorer.port, smuggled=json.dumps(smuggled), settings=json.dumps(settings))

    class Elsewhere(BaseHTTPRequestHandler):
        def do_GET(self):
            data = page_text.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    elsewhere = ThreadingHTTPServer(("127.0.0.1", 0), Elsewhere)
    threading.Thread(target=elsewhere.serve_forever, daemon=True).start()
    try:
        with sync_api.sync_playwright() as p:
            browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=["--no-sandbox"])
            page = browser.new_page()
            page.goto(f"http://localhost:{elsewhere.server_address[1]}/")
            page.wait_for_function("() => document.title === 'done'", timeout=20000)
            browser.close()
    finally:
        elsewhere.shutdown()
        elsewhere.server_close()
    time.sleep(0.3)  # a request the server took would have been answered by now
    assert not (settings_dir / contract.SETTINGS_FILE).exists()
    still_serving(explorer)
