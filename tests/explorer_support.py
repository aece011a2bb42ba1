"""What the explorer's tests share: a served explorer (the fixtures, registered for every
test by conftest), requests to it, the settings of a request, and the helpers of the
process, job and page tests."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import tarvolen_odds

from conftest import ROOT, python_env
from tarvolen_tools import contract as contract
from tarvolen_tools.explorer import hardening
from tarvolen_tools.explorer import server as server_module

SANITIZER_RUN = bool(os.environ.get("TARVOLEN_SANITIZER_RUN"))
# The chips of the tests' tables, in cents: a cent is the smallest, so that any base unit
# in whole cents is one the table can place.
CENT_CHIPS = (1, 10, 50, 100, 200, 500, 2500)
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
    sent = {"Content-Type": "application/json", hardening.TOKEN_HEADER: server.token, **(headers or {})}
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
    server = server_module.serve(
        chips=CENT_CHIPS, port=0, settings_dir=tmp_path_factory.mktemp("appdata") / contract.SETTINGS_FOLDER
    )
    yield server
    server_module.stop(server)


@pytest.fixture
def settings_dir(tmp_path):
    return tmp_path / "appdata" / contract.SETTINGS_FOLDER


@pytest.fixture
def explorer(settings_dir):
    """An explorer of the stand-in table's chips, as the page is served to a player."""
    server = server_module.serve(port=0, settings_dir=settings_dir)
    yield server
    server_module.stop(server)


# ------------------------------------------------------------------ refused requests


def body(**changes):
    out = dict(GOOD, **changes)
    return {k: v for k, v in out.items() if v is not ...}


LARGE_AMOUNTS = ("balance", "goal", "loss_limit", "table_limit")


def start_explorer_process(settings_dir, env=None, browser=False):
    """The explorer's command, and its address; it opens no browser unless `browser`."""
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tarvolen_tools.explorer",
            "--port",
            "0",
            *([] if browser else ["--no-browser"]),
            "--settings-dir",
            str(settings_dir),
            "--chips",
            ",".join(str(c / 100) for c in CENT_CHIPS),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=python_env(env),
    )
    line = proc.stdout.readline()
    match = re.fullmatch(r"Tarvolen risk explorer: http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]{40,})\n", line)
    assert match, line + proc.stderr.read()
    return proc, type("Address", (), {"port": int(match.group(1)), "token": match.group(2)})()


# Seconds from Ctrl-C to the end of the process. Under the sanitizers the interpreter's
# exit alone (the leak check over every allocation, each unwound in full) took 3.5–5.3 s on
# a quiet machine; a server that waits for a solve, or never stops, takes minutes.
# A bound a loaded machine meets (the interpreter's exit alone took 3.5-5.3 s under the sanitizers).
STOPS_WITHIN = 30


LONGER_THAN_THE_STOP = body(balance=15000, goal=9000, loss_limit=6000)  # some 35 s, slower under the sanitizers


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
        {"Host": f"127.0.0.1:{server.port}", "Content-Type": "application/json", hardening.TOKEN_HEADER: server.token},
    )


def body_of_use():
    return body(option="Columns", wait="999", mode="Conservative")


@pytest.fixture
def strict_explorer(settings_dir):
    """An explorer that gives a request one second to arrive and serves four connections."""
    server = server_module.serve(
        chips=CENT_CHIPS, port=0, settings_dir=settings_dir, read_deadline=1.0, max_connections=4
    )
    yield server
    server_module.stop(server)


def slow_clients(server):
    """Three clients that never finish their request: half a header, a body shorter than
    its length, and one that sends a byte of its header every 0.2 s."""
    half_header = b"POST /api/figures HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Le" % server.port
    short_body = request_bytes(
        "POST", "/api/figures", b"{}", {"Host": f"127.0.0.1:{server.port}", hardening.TOKEN_HEADER: server.token}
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


@pytest.fixture
def crashing_explorer(settings_dir):
    # The jobs' processes run explorer_faults.run: it brings its process down on base
    # unit 0.13 (as a solve that overruns its memory would), and writes to standard
    # output on 0.19.
    import explorer_faults

    server = server_module.serve(chips=CENT_CHIPS, port=0, settings_dir=settings_dir, run=explorer_faults.run)
    yield server
    server_module.stop(server)


@pytest.fixture
def overrunning_explorer(settings_dir):
    # explorer_faults.run never ends a solve of base unit (or chip) 0.17; every lane
    # here allows a job 1 s.
    import explorer_faults

    server = server_module.serve(
        chips=CENT_CHIPS,
        port=0,
        settings_dir=settings_dir,
        run=explorer_faults.run,
        deadlines=dict.fromkeys(server_module.DEADLINES, 1.0),
    )
    yield server
    server_module.stop(server)


def forkserver_of(pid):
    """The fork server among a process's children (Linux): its command line names it."""
    for child in children_of(pid):
        try:
            if b"forkserver" in Path(f"/proc/{child}/cmdline").read_bytes():
                return child
        except FileNotFoundError:
            pass
    return None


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


def late_answers(api):
    """A script for the page: the answers of one request of its API come a second late,
    while the request itself leaves at once."""
    return f"""() => {{
    const own = window.fetch;
    window.fetch = (path, init) => String(path).includes("{api}")
        ? own(path, init).then((r) => new Promise((done) => setTimeout(() => done(r), 1000)))
        : own(path, init);
}}"""


LATE_FIGURES = late_answers("/api/figures")
LATE_USE = late_answers("/api/use")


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


class TableStops(Exception):
    """Ends the scripted table."""


USE = body(option="Columns", wait="3", mode="Standard")
