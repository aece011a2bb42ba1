"""The risk explorer: its requests (refused unless small, well-formed and in whole
cents), its figures against the odds module, its solves in a process of their own
(answered in the background, cancelled, surviving a solve that brings its process
down), the settings file it writes for a live session, Ctrl-C, and the page in the
system's headless Chromium."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "the risk explorer is a tool of the developer's POSIX machine: it solves in forked processes "
        "and its page needs Chromium",
        allow_module_level=True,
    )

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

SANITIZER_RUN = bool(os.environ.get("TARVOLEN_SANITIZER_RUN"))
GOOD = {"base_unit": 1, "balance": 100, "goal": 20, "loss_limit": 50, "table_limit": 500, "sessions": 10}


def cents_of(settings):
    """A request's settings as the solver gets them (cents)."""
    return {k: (v if k == "sessions" else round(v * 100)) for k, v in settings.items()}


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
    assert answer["state"] == "done" and answer["result"]["reach_goal"] == pytest.approx(0.5776778410225772)


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One explorer for the tests that leave nothing behind (refusals, answers)."""
    server = ex.serve(port=0, settings_dir=tmp_path_factory.mktemp("appdata") / "Orvanta_Roulette")
    yield server
    ex.stop(server)


@pytest.fixture
def settings_dir(tmp_path):
    return tmp_path / "appdata" / "Orvanta_Roulette"


@pytest.fixture
def explorer(settings_dir):
    server = ex.serve(port=0, settings_dir=settings_dir)
    yield server
    ex.stop(server)


# ------------------------------------------------------------------ refused requests


def body(**changes):
    out = dict(GOOD, **changes)
    return {k: v for k, v in out.items() if v is not ...}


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
    assert not (settings_dir / "form_data.txt").exists()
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
    assert not (settings_dir / "form_data.txt").exists()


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


@pytest.mark.parametrize(
    "settings",
    [
        GOOD,
        body(sessions=3, table_limit=25),
        body(base_unit=0.5, balance=40, goal=10, loss_limit=40, table_limit=12, sessions=4),
        body(base_unit=2, balance=100, goal=10, loss_limit=16, table_limit=14, sessions=1),
    ],
)
def test_figures_are_the_odds_modules(shared, settings):
    f = solved(shared, "figures", settings)["result"]
    args = [settings[k] for k in ("base_unit", "balance", "goal", "loss_limit")]
    exact = tarvolen_odds.exact(*args, settings["table_limit"])
    assert f["reach_goal"] == pytest.approx(exact["probability"], abs=1e-12)
    assert f["expected_profit"] == pytest.approx(exact["expected_profit"], rel=1e-9)
    assert f["expected_spins"] == pytest.approx(exact["expected_spins"], rel=1e-9)
    assert f["limit_chance"] == pytest.approx(exact["limit_probability"], abs=1e-15)
    final = tarvolen_odds.distribution(*args, spins=False)["final_balance"]
    lose_most, ahead_1, ahead_n = losses_and_ahead(
        final, settings["base_unit"], settings["balance"], settings["loss_limit"], settings["sessions"]
    )
    assert (f["lose_most"], f["ahead_1"], f["ahead_n"]) == pytest.approx((lose_most, ahead_1, ahead_n), abs=1e-12)


def test_a_loss_of_exactly_80_percent_counts_as_losing_most():
    # Base unit 1, loss limit 50: a session can end exactly 40 down.
    final = tarvolen_odds.distribution(1, 100, 20, 50, spins=False)["final_balance"]
    at_line = sum(p for b, p in final if b == 60)
    assert at_line > 0
    f = ef.figures(cents_of(GOOD))
    below = sum(p for b, p in final if b < 60)
    assert f["lose_most"] == pytest.approx(below + at_line, abs=1e-15)


@pytest.mark.parametrize("limit_step", [-1, 0, 1])
def test_table_limit_chance_on_either_side_of_the_largest_stake(limit_step):
    # The largest stake of base unit 1 with goal 20 and loss limit 20 is 18: a limit of
    # 17 is passed, 18 and 19 never are. (This setting is solved by the distribution
    # alone, which knows the largest stake but not the limit.)
    assert not ef.may_overrun_final_balances(100, 2000, 2000)
    s = cents_of(body(goal=20, loss_limit=20, table_limit=18 + limit_step))
    f = ef.figures(s)
    assert f["largest_stake"] == 18
    expected = tarvolen_odds.exact(1, 100, 20, 20, 18 + limit_step)["limit_probability"]
    assert f["limit_chance"] == pytest.approx(expected, abs=1e-15)
    assert (f["limit_chance"] > 0) == (limit_step < 0)


def lose_a_balance(d):
    d["final_balance"] = d["final_balance"][:-1]


def move_the_goal(d):
    d["probability"] += 1e-6


@pytest.mark.parametrize(
    "spoil, settings",
    [
        (lose_a_balance, body(goal=20, loss_limit=20)),  # a setting solved by the distribution alone
        (move_the_goal, GOOD),  # a setting also solved by exact(...)
    ],
)
def test_a_distribution_that_does_not_add_up_is_not_used(monkeypatch, spoil, settings):
    real = tarvolen_odds.distribution

    def spoilt(*args, **kwargs):
        d = real(*args, **kwargs)
        spoil(d)
        return d

    monkeypatch.setattr(ef.tarvolen_odds, "distribution", spoilt)
    f = ef.figures(cents_of(settings))
    assert f["lose_most"] is None and f["ahead_n"] is None
    assert "does not add up" in f["unavailable"]
    assert f["reach_goal"] == pytest.approx(
        tarvolen_odds.exact(1, 100, settings["goal"], settings["loss_limit"])["probability"], abs=1e-12
    )


@pytest.mark.parametrize("amounts", [(1, 10, 90), (1, 100, 700), (1, 100, 800), (1, 1, 50)])
def test_settings_whose_distribution_overruns_are_known(amounts):
    # Found with AddressSanitizer: these write past the odds module's table of final balances.
    assert ef.may_overrun_final_balances(*(100 * a for a in amounts))


# ------------------------------------------------------------------ map and chips


def test_map_cells_are_the_chances_of_their_settings_and_mark_the_choice(shared):
    m = solved(shared, "map", GOOD)["result"]
    assert 20 in m["goals"] and 50 in m["loss_limits"] and m["chosen"] == {"goal": 20, "loss_limit": 50}
    assert len(m["cells"]) == len(m["goals"]) * len(m["loss_limits"])
    assert max(m["loss_limits"]) <= GOOD["balance"]
    for cell in m["cells"]:
        exact = tarvolen_odds.exact(1, 100, cell["goal"], cell["loss_limit"])["probability"]
        assert cell["chance"] == pytest.approx(exact, abs=1e-12), cell


def test_map_loss_limits_stop_at_the_balance(shared):
    m = solved(shared, "map", body(loss_limit=100))["result"]
    assert max(m["loss_limits"]) == 100 and m["chosen"]["loss_limit"] == 100
    assert len(set(m["loss_limits"])) == len(m["loss_limits"]) > 1


@pytest.mark.parametrize(
    "table_limit, unplayed, best",
    [
        (500, {25: "above the goal"}, 5),
        (8, {25: "above the goal", 5: "first stake (10) is above the table limit"}, 1),
    ],
)
def test_chips_are_solved_each_as_the_base_unit(shared, table_limit, unplayed, best):
    rows = solved(shared, "chips", body(chips=[25, 0.5, 1, 5, 2, 0.1], table_limit=table_limit))["result"]
    by_chip = {r["chip"]: r for r in rows["rows"]}
    assert list(by_chip) == [0.1, 0.5, 1, 2, 5, 25]
    for chip, why in unplayed.items():
        assert why in by_chip[chip]["why"] and "chance" not in by_chip[chip]
    for chip in {0.1, 0.5, 1, 2, 5} - set(unplayed):
        exact = tarvolen_odds.exact(chip, 100, 20, 50, table_limit)
        assert by_chip[chip]["chance"] == pytest.approx(exact["probability"], abs=1e-12)
        assert by_chip[chip]["expected_profit"] == pytest.approx(exact["expected_profit"], rel=1e-9)
        assert by_chip[chip]["limit_chance"] == pytest.approx(exact["limit_probability"], abs=1e-15)
    assert rows["best"] == best


# ------------------------------------------------------------------ solves in the background

LARGE = body(balance=3000, goal=1500, loss_limit=1500)  # about half a second
HUGE = body(balance=10000, goal=6000, loss_limit=4000)  # many seconds


def children_of(pid):
    """The pids of a process's children (Linux). A thread may end while it is read."""
    found = set()
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            found |= {int(p) for p in (task / "children").read_text().split()}
        except FileNotFoundError:
            pass
    return found


def worker_children(server):
    """The pids of the solver worker's children."""
    return children_of(server.solver.process.pid)


def test_settings_estimated_as_slow_answer_in_the_background(shared, monkeypatch):
    # Every setting counts as slow here, so that a quick one shows the way.
    monkeypatch.setattr(ex, "BACKGROUND_ABOVE", 0.0)
    status, answer = ask(shared, "POST", "/api/figures", body(goal=30))
    assert status == 202 and answer["state"] in ("queued", "running") and answer["estimate"] > 0
    while status == 202:
        status, answer = ask(shared, "GET", f"/api/jobs/{answer['job']}")
    assert status == 200 and answer["state"] == "done"
    assert answer["result"]["reach_goal"] == pytest.approx(
        tarvolen_odds.exact(1, 100, 30, 50)["probability"], abs=1e-12
    )


def test_the_estimate_of_large_settings_sends_them_to_the_background():
    assert ef.figures_seconds(cents_of(LARGE)) > ex.BACKGROUND_ABOVE
    assert ef.figures_seconds(cents_of(GOOD)) < ex.BACKGROUND_ABOVE / 100


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the worker's children from /proc")
def test_a_cancelled_job_ends_its_solve(explorer):
    status, answer = ask(explorer, "POST", "/api/figures", HUGE)
    assert status == 202
    deadline = time.monotonic() + 10
    while not worker_children(explorer):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    status, cancelled = ask(explorer, "POST", f"/api/jobs/{answer['job']}/cancel", {})
    assert status == 200 and cancelled["state"] == "cancelled"
    deadline = time.monotonic() + 5
    while worker_children(explorer):
        assert time.monotonic() < deadline, "the cancelled solve still runs"
        time.sleep(0.02)
    assert ask(explorer, "GET", f"/api/jobs/{answer['job']}")[1]["state"] == "cancelled"
    still_serving(explorer)


# A worker whose odds module brings its process down on base unit 0.13 (as a solve
# that overruns its memory does), and writes to standard output on 0.19.
CRASHING_WORKER = """
import os, sys
import tarvolen_odds
from tools import explorer_solver
real_distribution, real_exact = tarvolen_odds.distribution, tarvolen_odds.exact
def distribution(*args, **kwargs):
    if args[0] == 0.13:
        os.abort()
    if args[0] == 0.19:
        print("a word of the solver's own", flush=True)
        os.write(1, b'{{"id": "f1", "result": "not from the job"}}\\n')
    return real_distribution(*args, **kwargs)
def exact(*args, **kwargs):
    if args[0] == 0.17:
        os.abort()
    return real_exact(*args, **kwargs)
tarvolen_odds.distribution, tarvolen_odds.exact = distribution, exact
explorer_solver.run_worker()
"""


@pytest.fixture
def crashing_explorer(settings_dir):
    code = CRASHING_WORKER
    server = ex.serve(port=0, settings_dir=settings_dir, worker=[sys.executable, "-c", code])
    yield server
    ex.stop(server)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="solves in forked children")
@pytest.mark.parametrize(
    "loss_limit",
    [
        5.2,  # exact(...) is solved first here, and its answer stands
        2.6,  # the distribution alone is solved here: exact(...) is solved again without it
    ],
)
def test_a_solve_that_brings_its_process_down_costs_only_its_own_answer(crashing_explorer, loss_limit):
    assert ef.may_overrun_final_balances(13, 260, round(loss_limit * 100)) == (loss_limit == 5.2)
    f = solved(
        crashing_explorer, "figures", body(base_unit=0.13, balance=100, goal=2.6, loss_limit=loss_limit, table_limit=1)
    )
    assert f["state"] == "done"
    r = f["result"]
    assert "SIGABRT" in r["unavailable"] and r["lose_most"] is None
    exact = tarvolen_odds.exact(0.13, 100, 2.6, loss_limit, 1)
    assert (r["reach_goal"], r["limit_chance"]) == pytest.approx(
        (exact["probability"], exact["limit_probability"]), abs=1e-12
    )
    still_serving(crashing_explorer)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="solves in forked children")
def test_what_a_solve_writes_to_standard_output_is_not_taken_for_an_answer(crashing_explorer):
    for _ in range(2):
        f = solved(crashing_explorer, "figures", body(base_unit=0.19, goal=3.8, loss_limit=3.8))
        assert f["state"] == "done"
        assert f["result"]["reach_goal"] == pytest.approx(
            tarvolen_odds.exact(0.19, 100, 3.8, 3.8)["probability"], abs=1e-12
        )
        assert f["result"]["lose_most"] is not None


@pytest.mark.skipif(not hasattr(os, "fork"), reason="solves in forked children")
def test_the_map_of_a_solve_that_stops_says_so(crashing_explorer):
    failed = solved(crashing_explorer, "map", body(base_unit=0.17, goal=3.4, loss_limit=6.8))
    assert failed["state"] == "failed" and "the solver stopped (SIGABRT)" in failed["error"]
    still_serving(crashing_explorer)


@pytest.mark.skipif(
    SANITIZER_RUN,
    reason="AddressSanitizer reports the odds module's overrun in the solve's "
    "process, and the sanitizer job fails on any report",
)
def test_settings_the_odds_modules_distribution_cannot_take_still_answer(shared):
    # Base unit 1, balance 1000, goal 100, loss limit 800: distribution(...) writes past
    # its table of final balances and its process aborts.
    f = solved(shared, "figures", body(balance=1000, goal=100, loss_limit=800))["result"]
    assert f["reach_goal"] == pytest.approx(tarvolen_odds.exact(1, 1000, 100, 800)["probability"], abs=1e-12)
    assert f["lose_most"] is not None or "distribution" in f["unavailable"]
    still_serving(shared)


# ------------------------------------------------------------------ the settings file


class TableStops(Exception):
    """Ends the scripted table."""


def test_used_settings_are_the_file_a_live_session_picks_up(explorer, settings_dir, host, monkeypatch):
    status, answer = ask(
        explorer, "POST", "/api/use", body(base_unit=0.5, option="Columns", wait="2", mode="Conservative")
    )
    assert status == 200
    path = settings_dir / "form_data.txt"
    assert answer["written"] == str(path)
    saved = json.loads(path.read_text())
    assert saved == {
        "option_menu_strategy": "Tarvolen",
        "option_menu_Dallo_Dozens": "Columns",
        "wait": "2",
        "mode": "Conservative",
        "base_unit": 0.5,
        "initial_balance": 100,
        "goal": 20,
        "max_loss": 50,
        "table_limit": 500,
    }
    assert sorted(p.name for p in settings_dir.iterdir()) == ["form_data.txt"]  # no temporary file left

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
    before = (settings_dir / "form_data.txt").read_bytes()
    status, answer = ask(explorer, "POST", "/api/use", body(goal=0.001, option="Columns", wait="", mode="Standard"))
    assert status == 400 and "whole cents" in answer["error"]
    assert (settings_dir / "form_data.txt").read_bytes() == before


@pytest.mark.parametrize(
    "where, message",
    [
        (lambda tmp: tmp / "not_a_folder", "not_a_folder is a file, not a folder"),
        (lambda tmp: tmp / "not_a_folder" / "Orvanta_Roulette", "not_a_folder, on the way to the settings folder"),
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
    path = settings_dir / "form_data.txt"
    path.write_text("")
    path.chmod(mode)
    assert ask(explorer, "POST", "/api/use", USE)[0] == 200
    assert (path.stat().st_mode & 0o7777) == mode and json.loads(path.read_text())["wait"] == "3"


@pytest.mark.skipif(os.name != "posix", reason="links and modes as POSIX has them")
def test_a_new_settings_file_gets_the_mode_of_a_plain_open(explorer, settings_dir):
    assert ask(explorer, "POST", "/api/use", USE)[0] == 200
    umask = os.umask(0o022)
    os.umask(umask)
    assert ((settings_dir / "form_data.txt").stat().st_mode & 0o777) == 0o666 & ~umask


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
    link = settings_dir / "form_data.txt"
    link.symlink_to(os.path.relpath(real, settings_dir))
    assert ask(explorer, "POST", "/api/use", USE)[0] == 200
    assert link.is_symlink() and json.loads(real.read_text())["option_menu_Dallo_Dozens"] == "Columns"
    if target_exists:
        assert (real.stat().st_mode & 0o777) == 0o640
    assert sorted(p.name for p in real.parent.iterdir()) == ["settings.json"]  # no temporary file left


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="a FIFO in the settings file's place (POSIX)")
def test_a_settings_file_that_is_no_regular_file_is_said(explorer, settings_dir):
    settings_dir.mkdir(parents=True)
    os.mkfifo(settings_dir / "form_data.txt")
    status, answer = ask(explorer, "POST", "/api/use", USE)
    assert status == 500 and "is not a regular file" in answer["error"]


# ------------------------------------------------------------------ Ctrl-C


def start_explorer_process(settings_dir):
    proc = subprocess.Popen(
        [sys.executable, "-m", "tools.explorer", "--port", "0", "--settings-dir", str(settings_dir)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=python_env(),
    )
    line = proc.stdout.readline()
    match = re.fullmatch(r"Tarvolen risk explorer: http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]{40,})\n", line)
    assert match, line + proc.stderr.read()
    return proc, type("Address", (), {"port": int(match.group(1)), "token": match.group(2)})()


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="reads the server's children from /proc")
@pytest.mark.parametrize("presses", [1, 2])  # two: 5 ms apart, the second while the server closes
@pytest.mark.parametrize("while_solving", [False, True])
def test_ctrl_c_stops_the_server_promptly_and_cleanly(settings_dir, while_solving, presses):
    proc, address = start_explorer_process(settings_dir)
    try:
        still_serving(address)
        workers = children_of(proc.pid)
        assert len(workers) == 1
        if while_solving:
            assert ask(address, "POST", "/api/figures", HUGE)[0] == 202
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        if presses == 2:
            time.sleep(0.005)
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        assert time.monotonic() - started < 5
        assert proc.returncode == 0, err
        assert out.strip().endswith("stopped") and "Traceback" not in err
        deadline = time.monotonic() + 5
        while any(
            Path(f"/proc/{w}").exists() and "zombie" not in Path(f"/proc/{w}/status").read_text() for w in workers
        ):
            assert time.monotonic() < deadline, "the solver process outlived the server"
            time.sleep(0.05)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


# ------------------------------------------------------------------ the page in a browser

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def percent(p):
    return f"{100 * p:.4f} %"


@pytest.mark.skipif(SANITIZER_RUN, reason="the browser stays with the normal run")
@pytest.mark.skipif(
    not CHROMIUM and not os.environ.get("CI"), reason="no system Chromium (scripts/test.sh installs it)"
)
def test_the_page_answers_as_the_player_types(explorer, settings_dir):
    from playwright import sync_api

    settings = {"base_unit": 1, "balance": 1000, "goal": 100, "loss_limit": 500, "table_limit": 25, "sessions": 10}
    args = [settings[k] for k in ("base_unit", "balance", "goal", "loss_limit")]
    exact = tarvolen_odds.exact(*args, settings["table_limit"])
    final = tarvolen_odds.distribution(*args, spins=False)["final_balance"]
    lose_most, _, ahead_n = losses_and_ahead(final, 1, 1000, 500, 10)

    with sync_api.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1360, "height": 900})
        errors = []
        page.on("pageerror", lambda e: errors.append(str(e)))
        page.goto(explorer.url)

        def shown(element_id, value):
            page.wait_for_function(
                "([id, v]) => Number(document.getElementById(id).dataset.value) === v",
                arg=[element_id, value],
                timeout=20000,
            )

        shown("f_reach_goal", tarvolen_odds.exact(1, 100, 20, 50)["probability"])  # the defaults
        for name, value in settings.items():
            page.fill(f"#{name}", "")
            page.locator(f"#{name}").press_sequentially(str(value), delay=15)
        shown("f_reach_goal", exact["probability"])
        assert page.text_content("#f_reach_goal") == percent(exact["probability"])
        shown("f_expected_profit", exact["expected_profit"])
        shown("f_expected_spins", exact["expected_spins"])
        shown("f_limit_chance", exact["limit_probability"])
        assert float(page.get_attribute("#f_lose_most", "data-value")) == pytest.approx(lose_most, abs=1e-12)
        assert float(page.get_attribute("#f_ahead_n", "data-value")) == pytest.approx(ahead_n, abs=1e-12)
        assert page.text_content("#f_lose_most_label") == "Chance of losing 400 or more"

        # The map, with the choice marked on its own cell.
        page.wait_for_selector("#map_chosen[data-goal='100'][data-loss-limit='500']", timeout=30000)
        page.wait_for_function("() => !document.querySelector('#map .cell:not([data-chance])')", timeout=30000)
        chosen = page.locator("#map .cell[data-goal='100'][data-loss-limit='500']")
        assert float(chosen.get_attribute("data-chance")) == pytest.approx(exact["probability"], abs=1e-12)
        # The chips, each solved as the base unit; 25 would start above the table limit.
        page.wait_for_function(
            "() => document.querySelectorAll('.chip-row .pct[data-value]').length === 5", timeout=60000
        )
        assert float(page.get_attribute(".chip-row[data-chip='5'] .pct", "data-value")) == pytest.approx(
            tarvolen_odds.exact(5, 1000, 100, 500)["probability"], abs=1e-12
        )
        assert "above the table limit" in page.text_content(".chip-row[data-chip='25']")

        # Malformed settings: the server's message on the page; then the page's own request
        # with a key the server does not know.
        page.fill("#base_unit", "1.005")
        page.wait_for_selector("#message:not([hidden])")
        assert "base unit must be in whole cents" in page.text_content("#message")
        assert "stale" in page.get_attribute("#figures", "class")
        page.evaluate("() => explorer.request('figures', JSON.stringify({base_unit: 1, bogus: 2}))")
        page.wait_for_function(
            "() => document.getElementById('message').textContent.includes(\"unknown setting 'bogus'\")"
        )
        page.fill("#base_unit", "1")
        page.wait_for_selector("#message", state="hidden")
        shown("f_reach_goal", exact["probability"])

        # Use these settings.
        page.click("#option_group label:has(input[value=Columns])")
        page.fill("#wait", "2")
        page.select_option("#mode", "Conservative")
        page.click("#use")
        page.wait_for_selector("#saved.ok")
        page.wait_for_timeout(300)  # the last redraws settle
        shot = ROOT / "out" / "explorer_page.png"  # for a person to look at
        shot.parent.mkdir(exist_ok=True)
        page.screenshot(path=str(shot), full_page=True)
        browser.close()
    assert errors == []

    data = Tarvolen.read_data_from_file(str(settings_dir / "form_data.txt"))
    assert Tarvolen.process_data(data) == ("Columns", "2", "Conservative")
    assert (data["base_unit"], data["initial_balance"], data["goal"], data["max_loss"], data["table_limit"]) == (
        1,
        1000,
        100,
        500,
        25,
    )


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


@pytest.mark.skipif(SANITIZER_RUN, reason="the browser stays with the normal run")
@pytest.mark.skipif(
    not CHROMIUM and not os.environ.get("CI"), reason="no system Chromium (scripts/test.sh installs it)"
)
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
    assert not (settings_dir / "form_data.txt").exists()
    still_serving(explorer)
