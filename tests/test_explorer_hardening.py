"""The explorer's hardening: only its own page's requests, with the token, whole and in time, on a
bounded number of connections; a refused request never leaves its body behind."""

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
import re
import socket
import threading
import time

from explorer_support import (
    CENT_CHIPS,
    GOOD,
    ask,
    body,
    body_of_use,
    raw,
    request_bytes,
    slow_clients,
    still_serving,
    use_request,
)

from tarvolen_tools import contract
from tarvolen_tools.explorer import hardening
from tarvolen_tools.explorer import server as server_module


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
        (
            "POST",
            "/api/chips",
            json.dumps(body(chips=[1, 0.001])).encode(),
            {},
            400,
            "every chip must be an amount in whole cents",
        ),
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
            "The wait '2.5' is not a whole number of results",
        ),
        (
            "POST",
            "/api/use",
            json.dumps(body(option="Dozens", wait="", mode="Bold")).encode(),
            {},
            400,
            "neither Standard nor Conservative",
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
        f"{hardening.TOKEN_HEADER}: {shared.token}\r\nContent-Length: {length}\r\n\r\n"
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
        f"{hardening.TOKEN_HEADER}: {shared.token}\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{{}}"
    )
    got, end = raw(shared, head.encode())
    assert got.startswith(b"HTTP/1.1 400 ") and b"more than once" in got and end == "closed"


def test_a_request_without_its_length_is_refused(shared):
    conn = http.client.HTTPConnection("127.0.0.1", shared.port, timeout=30)
    conn.putrequest("POST", "/api/figures")
    conn.putheader("Content-Type", "application/json")
    conn.putheader("Transfer-Encoding", "chunked")
    conn.putheader(hardening.TOKEN_HEADER, shared.token)
    conn.endheaders()
    conn.send(b"2\r\n{}\r\n0\r\n\r\n")
    response = conn.getresponse()
    assert response.status == 411 and "length" in json.loads(response.read())["error"]
    conn.close()
    still_serving(shared)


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
    sent = {"Host": f"127.0.0.1:{explorer.port}", "Content-Type": "text/plain", hardening.TOKEN_HEADER: explorer.token}
    for k, v in headers.items():
        if k == "TOKEN":
            del sent[hardening.TOKEN_HEADER]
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
    status, answer = ask(explorer, method, path, sent, {hardening.TOKEN_HEADER: token(explorer.token)})
    assert status == 403 and "token is missing or wrong" in answer["error"]
    assert not (settings_dir / contract.SETTINGS_FILE).exists()


def test_the_pages_own_files_need_no_token_and_the_address_carries_it(explorer):
    assert re.fullmatch(rf"http://127\.0\.0\.1:{explorer.port}/\?token={re.escape(explorer.token)}", explorer.url)
    for path in ("/", "/explorer.js", "/explorer.css"):
        status, _ = ask(explorer, "GET", path, headers={hardening.TOKEN_HEADER: None})
        assert status == 200
    other = server_module.serve(chips=CENT_CHIPS, port=0, settings_dir=explorer.settings_path.parent)
    try:
        assert other.token != explorer.token and len(other.token) >= 40
    finally:
        server_module.stop(other)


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
