"""The risk explorer: a page on loopback where the player types the session's settings
and the exact odds answer as they type.

Run: bash scripts/explore.sh [--port 8740] [--settings-dir DIR] [--chips 0.1,0.5,1,2,5,25]
It prints the page's address (with the token the page needs) and serves until Ctrl-C.
It opens nothing by itself.

The server listens on 127.0.0.1 only and answers its own page: the page's files, and
small JSON requests (size-capped; every number finite, in whole cents and within
bounds; unknown keys refused). Every request to /api/ carries the random token the
server makes at its start and prints in its address, so that neither another site's
page nor another user of the machine can drive it; the page's own files need none.
A request must arrive whole within a few seconds, and only so many connections are
served at once; a refused request never leaves a body behind on its connection.
The figures of a setting answer at once where the solve is quick; otherwise the
request gets a job to poll, and the solve goes on in a process of its own
(explorer_solver.py), never in the server's threads. "Use these settings" writes the
settings file the live session reads as the host's page saves it: a
temporary file in the same folder, flushed to disk, put in place in one step (a link
stays a link, the file keeps its mode). Its folder is fixed when the server starts.
"""

import argparse
import hmac
import io
import json
import os
import re
import secrets
import signal
import sys
import threading
import time
from decimal import Decimal, InvalidOperation
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from tarvolen_tools import contract as host_contract
from tarvolen_tools import words as strategy_words
from tarvolen_tools.explorer import figures as explorer_figures
from tarvolen_tools.explorer import solver as explorer_solver

HERE = Path(__file__).resolve().parent

PAGE_DIR = HERE / "page"
PAGE_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/explorer.js": ("explorer.js", "text/javascript; charset=utf-8"),
    "/explorer.css": ("explorer.css", "text/css; charset=utf-8"),
}
DEFAULT_PORT = 8740
DEFAULT_CHIPS = "0.1,0.5,1,2,5,25"
MAX_BODY = 4096
# A request waits this long for its answer before it is handed a job to poll.
ANSWER_WITHIN = 0.09
# Figures estimated to take longer than this go to the background at once.
BACKGROUND_ABOVE = 0.25
# A poll of a job waits this long for its end before it answers with the progress,
# so that an answer reaches the page as soon as it is there.
POLL_WAIT = 0.25

# name in requests: (name for the player, lowest, highest), in cents.
AMOUNTS = {
    "base_unit": ("base unit", 1, 10_000_000),
    "balance": ("balance", 1, 1_000_000_000),
    "goal": ("goal", 1, 1_000_000_000),
    "loss_limit": ("loss limit", 1, 1_000_000_000),
    "table_limit": ("table limit", 1, 1_000_000_000),
}
MAX_SESSIONS = 100
SAVE_WAIT = 10.0  # seconds a save under way is given to finish when the server stops
MAX_CHIPS = 12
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
OPTIONS = host_contract.OPTIONS
MODES = host_contract.MODES
# The solver's lanes, in the order they start their jobs: the figures first (as many at
# a time as the solver is given), then the figures beside them, then the map and the
# chips (one at a time), then Tarvolen_Optimal_Base_Unit's pick (seconds per chip).
LANES = {
    "figures": "figures",
    "simulated": "beside",
    "wallet": "beside",
    "map": "map and chips",
    "chips": "map and chips",
    "pick": "pick",
}
JOB_PATH = re.compile(r"^/api/jobs/([a-z][0-9]{1,12})(/cancel)?$")
# The header in which the page sends the server's token with every request to /api/.
TOKEN_HEADER = "X-Explorer-Token"
# A request (its line, headers and body) must arrive whole within this many seconds of
# its connection being ready for it; a kept-open connection idle that long is closed.
READ_DEADLINE = 10.0
# An answer that the client does not take within this many seconds ends its connection.
WRITE_TIMEOUT = 10.0
# Connections served at once; one more is answered 503 and closed at once.
MAX_CONNECTIONS = 32
# --solves: at most this many solves at a time.
MAX_SOLVES = 16
# The seconds a job of each lane may run before its process is killed: the figures'
# solves are held to the odds module's 60 s, the chips to 20 s a chip (up to 12), the
# pick to its measured size; these are the bounds of a solve gone wrong.
DEADLINES = {"figures": 300.0, "beside": 300.0, "map and chips": 300.0, "pick": 120.0}


class Refused(Exception):
    """A request the explorer does not take; the message is the player's to read."""

    def __init__(self, message, status=HTTPStatus.BAD_REQUEST):
        super().__init__(message)
        self.status = status


# ------------------------------------------------------------------ reading requests


def _no_constant(name):
    raise Refused(f"{name} is not a number the explorer takes")


def _no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise Refused(f"the setting {key!r} is given twice")
        seen[key] = value
    return seen


def _int_or_decimal(text):
    # A whole number too long for the interpreter's int() from text stays a decimal:
    # it is then refused as out of bounds, not taken for malformed JSON.
    return int(text) if len(text) <= 20 else Decimal(text)


def decode(body):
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


# Amounts above this (in the host's units) are out of bounds for any field.
LARGEST_AMOUNT_DIGITS = 12


def cents(value, what):
    """A whole number of cents from a JSON number; the message names the field. The
    check is made on the digits as sent, with no rounding: a decimal's digits and its
    exponent are read as they are (no arithmetic context, which would round beyond 28
    digits or overflow on an exponent such as 1e999999999)."""
    if isinstance(value, bool) or not isinstance(value, (int, Decimal)):
        shown = value if isinstance(value, str) and len(value) <= 20 else type(value).__name__
        raise Refused(f"{what} must be a number, such as 12.50 (not {shown!r})")
    amount = Decimal(value)
    if not amount.is_finite():
        raise Refused(f"{what} is out of bounds")
    sign, digits, exponent = amount.as_tuple()
    if not any(digits):
        return 0
    if amount.adjusted() >= LARGEST_AMOUNT_DIGITS:
        raise Refused(f"{what} is out of bounds")
    # The value is int(digits) * 10 ** exponent; in cents, the digits below the cent
    # (the last -exponent - 2 of them) must all be 0.
    below_cent = -exponent - 2
    if below_cent > 0:
        if any(digits[-below_cent:]):
            shown = str(value) if len(str(value)) <= 40 else str(value)[:37] + "..."
            raise Refused(f"{what} must be in whole cents (not {shown})")
        digits = digits[:-below_cent] or (0,)
        below_cent = 0
    whole = int("".join(map(str, digits))) * 10**-below_cent
    return -whole if sign else whole


def _amount_text(c):
    return f"{c // 100:,}" + (f".{c % 100:02d}" if c % 100 else "")


def settings_of(data, kind):
    """The validated settings of a request: amounts in cents, the count of sessions,
    and what the kind of request needs besides."""
    fields = FIELDS[kind]
    for key in data:
        if key not in fields:
            raise Refused(f"unknown setting {key[:40]!r}")
    for key in fields:
        if key not in data:
            raise Refused(f"missing setting {key!r}")
    s = {}
    for key, (what, low, high) in AMOUNTS.items():
        c = cents(data[key], what)
        if not low <= c <= high:
            raise Refused(f"{what} must be from {_amount_text(low)} to {_amount_text(high)}")
        s[key] = c
    if s["loss_limit"] > s["balance"]:
        raise Refused("the loss limit cannot be more than the balance")
    n = data["sessions"]
    if isinstance(n, bool) or not isinstance(n, int) or not 1 <= n <= MAX_SESSIONS:
        raise Refused(f"sessions back to back must be a whole number from 1 to {MAX_SESSIONS}")
    s["sessions"] = n
    if data["mode"] not in MODES:
        raise Refused("the mode is Standard or Conservative")
    s["mode"] = data["mode"]
    if kind in ("chips", "pick"):
        chips = data["chips"]
        if not isinstance(chips, list) or not 1 <= len(chips) <= MAX_CHIPS:
            raise Refused(f"the chips of the table must be a list of 1 to {MAX_CHIPS} amounts")
        s["chips"] = sorted({cents(c, "a chip") for c in chips})
        if not all(AMOUNTS["base_unit"][1] <= c <= AMOUNTS["base_unit"][2] for c in s["chips"]):
            raise Refused("a chip must be from 0.01 to 100,000")
    if kind == "use":
        if data["option"] not in OPTIONS:
            raise Refused("bet on Dozens or Columns")
        wait = data["wait"]
        if not isinstance(wait, str) or not re.fullmatch(r"[0-9]{0,3}", wait):
            raise Refused("wait is a whole number of spins from 0 to 999, or empty")
        s.update(option=data["option"], wait=wait)
    if kind == "pick" and explorer_figures.pick_size(s) > explorer_figures.PICK_SIZE:
        raise Refused(
            "these settings are too large for the pick here (it plays 10000 sessions per chip, and each "
            "of these would be long): a larger smallest chip, or a smaller goal or loss limit, helps",
            HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
        )
    # A setting is used only where its figures can be solved: none is written that the
    # explorer could not have shown.
    if kind in ("figures", "use"):
        seconds = explorer_figures.figures_seconds(s)
        if seconds > explorer_figures.MAX_SECONDS:
            raise Refused(
                f"these settings are too large to solve exactly here: about {seconds:,.0f} s, and the "
                f"explorer solves up to {explorer_figures.MAX_SECONDS:.0f} s; a larger base unit, or a "
                f"smaller goal or loss limit, helps",
                HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
            )
        if kind == "figures":
            s["estimate"] = seconds
    return s


def settings_file_content(s):
    """The settings file as the host's page saves its form: the strategy, its
    Dozens/Columns choice, wait and mode, and the amounts the explorer chose."""
    return host_contract.settings_content(
        s["option"], s["wait"], s["mode"], {name: s[name] for name in host_contract.AMOUNT_KEYS}
    )


# ------------------------------------------------------------------ the server


class ExplorerServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(
        self, port, solver, settings_path, chips, read_deadline=READ_DEADLINE, max_connections=MAX_CONNECTIONS
    ):
        self.solver, self.settings_path, self.chips = solver, Path(settings_path), chips
        self.save_lock = threading.Lock()
        self.read_deadline = read_deadline
        self.slots = threading.BoundedSemaphore(max_connections)
        # The key to the API: in the address the server prints, and sent by the page
        # with every request. Anyone who can reach the port but was not given the
        # address (another user of the machine, a page of another site) has not got it.
        self.token = secrets.token_urlsafe(32)
        super().__init__(("127.0.0.1", port), ExplorerHandler)
        self.port = self.server_address[1]
        self.own_hosts = {f"127.0.0.1:{self.port}", f"localhost:{self.port}"}

    def process_request(self, request, client_address):
        # Connections beyond the bound are turned away at once rather than given a
        # thread: slow or half-open clients cannot pile up threads.
        if not self.slots.acquire(blocking=False):
            turn_away(request)
            self.shutdown_request(request)
            return
        slot = Slot(self.slots)
        try:
            threading.Thread(target=self.serve_connection, args=(request, client_address, slot), daemon=True).start()
        except BaseException:
            # Also a Ctrl-C just as the thread starts: whichever ends first frees the slot.
            slot.release()
            raise

    def serve_connection(self, request, client_address, slot):
        try:
            self.process_request_thread(request, client_address)
        finally:
            slot.release()

    def token_matches(self, sent):
        # In constant time, so that the answer's timing tells nothing of the token.
        return sent is not None and hmac.compare_digest(sent.encode("utf-8", "replace"), self.token.encode())

    def handle_error(self, request, client_address):
        # A page closed or reloaded while its answer was on the way is no fault.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)

    @property
    def url(self):
        """The page's address with the token, as printed at the start."""
        return f"http://127.0.0.1:{self.port}/?token={self.token}"


class Slot:
    """One connection's place among those served at once, given back once only."""

    def __init__(self, slots):
        self.slots, self.lock, self.held = slots, threading.Lock(), True

    def release(self):
        with self.lock:
            if self.held:
                self.held = False
                self.slots.release()


def turn_away(request):
    """The answer of a connection beyond the bound: 503, then the connection closes."""
    body = b'{"error": "the explorer is serving too many connections; try again in a moment"}'
    try:
        request.settimeout(0.5)
        request.sendall(
            b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body
        )
    except OSError:
        pass


class DeadlineReader(io.RawIOBase):
    """The connection's reading side: every read waits at most until the deadline of the
    request being read, so that a client sending a byte now and then cannot hold its
    connection. Writes keep a timeout of their own."""

    def __init__(self, sock):
        super().__init__()
        self.sock = sock
        self.raw = sock.makefile("rb", buffering=0)
        self.deadline = time.monotonic() + READ_DEADLINE

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the request did not arrive in time")
        self.sock.settimeout(left)
        try:
            return self.raw.readinto(buffer)
        finally:
            self.sock.settimeout(WRITE_TIMEOUT)

    def close(self):
        self.raw.close()
        super().close()


class ExplorerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers and the body go out in two writes: without this the second waits
    # for the client's delayed acknowledgement of the first (some 40 ms) on a kept-open
    # connection.
    disable_nagle_algorithm = True
    server_version = "TarvolenExplorer"
    sys_version = ""

    def log_message(self, format, *args):  # quiet: the page shows what matters
        pass

    def setup(self):
        super().setup()
        self.rfile.close()  # the plain reader is replaced by one with deadlines
        self.reader = DeadlineReader(self.connection)
        self.rfile = io.BufferedReader(self.reader)

    def handle_one_request(self):
        # Each request has its own deadline; reading its body (if any) is tracked, so
        # that a request answered without reading it ends its connection: a body left
        # unread would be taken for the next request.
        self.reader.deadline = time.monotonic() + self.server.read_deadline
        self.body_read = False
        self.headers = None
        super().handle_one_request()
        if not self.body_read and self.headers_say_body():
            self.close_connection = True

    def headers_say_body(self):
        if self.headers is None:
            return False
        length = self.headers.get("Content-Length")
        return bool(self.headers.get("Transfer-Encoding")) or (length is not None and length.strip() != "0")

    # -- answers

    def _send(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:")
        self.send_header("Referrer-Policy", "no-referrer")
        if not self.body_read and self.headers_say_body():
            self.close_connection = True  # the body it sent is never read as a request
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, data):
        self._send(status, json.dumps(data, allow_nan=False).encode(), "application/json")

    def _refuse(self, refused):
        self._json(refused.status, {"error": str(refused)})

    def _own_request(self, path):
        """Only the explorer's own page may ask: a Host (and an Origin, when sent) of
        its own address, so that no other site's page can use it through the browser;
        and to /api/, the server's token, which only the one who started it was given."""
        if self.headers.get("Host") not in self.server.own_hosts:
            raise Refused("requests must come from the explorer's own page", HTTPStatus.FORBIDDEN)
        origin = self.headers.get("Origin")
        if origin is not None and origin.removeprefix("http://") not in self.server.own_hosts:
            raise Refused("requests must come from the explorer's own page", HTTPStatus.FORBIDDEN)
        if path.startswith("/api/") and not self.server.token_matches(self.headers.get(TOKEN_HEADER)):
            raise Refused(
                "the explorer's token is missing or wrong: open the page at the address the explorer "
                "printed when it started (with its ?token=...)",
                HTTPStatus.FORBIDDEN,
            )

    def _body(self):
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            raise Refused("the request must give its length", HTTPStatus.LENGTH_REQUIRED)
        lengths = self.headers.get_all("Content-Length") or []
        if len(lengths) > 1:
            self.close_connection = True  # which of them the body keeps to is not known
            raise Refused("the request gives its length more than once")
        # ASCII digits only: str.isdigit() would take "²", which int() refuses, and int()
        # refuses a number of more than 4300 digits; a length of more than 9 digits is
        # too large anyway.
        if not lengths or not re.fullmatch(r"[0-9]+", lengths[0].strip(), re.ASCII):
            self.close_connection = True
            raise Refused("the request must give its length (Content-Length, in digits)", HTTPStatus.LENGTH_REQUIRED)
        digits = lengths[0].strip().lstrip("0") or "0"
        length = int(digits) if len(digits) <= 9 else MAX_BODY + 1
        if length > MAX_BODY:
            self.close_connection = True  # its body is left unread
            raise Refused(f"the request is too large (more than {MAX_BODY} bytes)", HTTPStatus.REQUEST_ENTITY_TOO_LARGE)
        body = self.rfile.read(length)
        self.body_read = True
        if len(body) < length:
            self.close_connection = True
            raise Refused("the request ended before its length")
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/json":
            raise Refused(
                "the request must be JSON (Content-Type: application/json)", HTTPStatus.UNSUPPORTED_MEDIA_TYPE
            )
        return decode(body)

    # -- methods

    def do_GET(self):
        try:
            path = self.path.split("?", 1)[0]
            self._own_request(path)
            if path in PAGE_FILES:
                name, content_type = PAGE_FILES[path]
                self._send(HTTPStatus.OK, (PAGE_DIR / name).read_bytes(), content_type)
            elif path == "/api/config":
                self._json(HTTPStatus.OK, self._config())
            elif match := JOB_PATH.match(path):
                if match.group(2):
                    raise Refused("a job is cancelled with POST", HTTPStatus.METHOD_NOT_ALLOWED)
                self._job_answer(match.group(1))
            else:
                raise Refused("no such page", HTTPStatus.NOT_FOUND)
        except Refused as refused:
            self._refuse(refused)

    do_HEAD = do_GET

    def do_POST(self):
        try:
            path = self.path.split("?", 1)[0]
            self._own_request(path)
            kind = path.removeprefix("/api/") if path.startswith("/api/") else None
            match = JOB_PATH.match(path)
            if not (kind in FIELDS or (match and match.group(2))):
                self.close_connection = True
                raise Refused("no such request", HTTPStatus.NOT_FOUND)
            data = self._body()
            if match:
                if data:
                    raise Refused("a cancel takes an empty object")
                job = self.server.solver.cancel(match.group(1))
                if job is None:
                    raise Refused("no such job", HTTPStatus.NOT_FOUND)
                self._json(HTTPStatus.OK, job.view())
                return
            s = settings_of(data, kind)
            if kind == "use":
                self._use(s)
            else:
                self._solve(kind, s)
        except Refused as refused:
            self._refuse(refused)
        except explorer_solver.Busy as busy:
            self._json(HTTPStatus.SERVICE_UNAVAILABLE, {"error": str(busy)})

    def do_PUT(self):
        self.close_connection = True
        self._refuse(Refused("the explorer takes GET and POST only", HTTPStatus.METHOD_NOT_ALLOWED))

    do_DELETE = do_PATCH = do_OPTIONS = do_PUT

    # -- the work

    def _config(self):
        return {
            "chips": [c / 100 for c in self.server.chips],
            "settings_file": str(self.server.settings_path),
            "max_sessions": MAX_SESSIONS,
            "max_chips": MAX_CHIPS,
            "most_share": host_contract.MOST_SHARE,
            "modes": list(MODES),
            "strategy_words": dict(zip(("title", "paragraphs"), strategy_words.title_and_paragraphs())),
            "defaults": {
                "base_unit": 1,
                "balance": 100,
                "goal": 20,
                "loss_limit": 50,
                "table_limit": 500,
                "sessions": 10,
                "option": "Dozens",
                "wait": "",
                "mode": "Standard",
            },
        }

    def _solve(self, kind, s):
        estimate = s.pop("estimate", None)
        job = self.server.solver.submit(kind, s)
        if kind != "figures" or estimate <= BACKGROUND_ABOVE:
            job.done.wait(ANSWER_WITHIN)
        view = job.view()
        if estimate is not None:
            view["estimate"] = estimate
        self._json(HTTPStatus.OK if job.done.is_set() else HTTPStatus.ACCEPTED, view)

    def _job_answer(self, job_id):
        job = self.server.solver.get(job_id)
        if job is None:
            raise Refused("no such job (it may have been answered long ago)", HTTPStatus.NOT_FOUND)
        job.done.wait(POLL_WAIT)
        self._json(HTTPStatus.OK if job.done.is_set() else HTTPStatus.ACCEPTED, job.view())

    def _use(self, s):
        content = settings_file_content(s)
        try:
            with self.server.save_lock:
                host_contract.save_settings(self.server.settings_path, content)
        except host_contract.SettingsFolderProblem as e:
            raise Refused(f"the settings file could not be written: {e}", HTTPStatus.INTERNAL_SERVER_ERROR) from None
        except OSError as e:
            raise Refused(
                f"the settings file could not be written: {e.strerror or e}", HTTPStatus.INTERNAL_SERVER_ERROR
            ) from None
        self._json(
            HTTPStatus.OK,
            {"written": str(self.server.settings_path), "settings": content, "at": time.strftime("%H:%M:%S")},
        )


def parse_chips(text):
    try:
        chips = sorted({cents(Decimal(part.strip()), "a chip") for part in text.split(",") if part.strip()})
    except (InvalidOperation, Refused):
        raise argparse.ArgumentTypeError(f"chips are amounts in whole cents, such as {DEFAULT_CHIPS}") from None
    if not 1 <= len(chips) <= MAX_CHIPS or chips[0] < 1 or chips[-1] > AMOUNTS["base_unit"][2]:
        raise argparse.ArgumentTypeError(f"1 to {MAX_CHIPS} chips from 0.01 to 100,000")
    return chips


def port_number(text):
    """--port: a port of 127.0.0.1, or 0 for any free one."""
    port = int(text) if text.strip().isdigit() and text.strip().isascii() else -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"give a port from 0 to 65535 (0 picks a free one), not {text!r}")
    return port


# A job's process runs the main module again, as multiprocessing does: where that is
# this server, its imports are loaded once in the fork server, so that a job starts in
# milliseconds (their imports take some 100 ms).
SERVER_IMPORTS = (
    "argparse",
    "decimal",
    "hmac",
    "http.server",
    "secrets",
    "tarvolen_tools.explorer.solver",
    "tarvolen_tools.words",
)


def make_solver(running=2, run=explorer_figures.run, deadlines=None):
    """The solver of the explorer's jobs: `running` figures at a time, and beside them
    one job of each other lane. `run`: what a job's process runs (explorer_figures.run);
    `deadlines`: the seconds a job of each lane may run (DEADLINES)."""
    caps = {"figures": running, "beside": 1, "map and chips": 1, "pick": 1}
    return explorer_solver.Solver(run, LANES, caps, preload=SERVER_IMPORTS, deadlines=deadlines or DEADLINES)


def serve(
    port=0,
    settings_dir=None,
    chips=None,
    running=2,
    run=explorer_figures.run,
    read_deadline=READ_DEADLINE,
    max_connections=MAX_CONNECTIONS,
    deadlines=None,
):
    """Starts the explorer in a thread; returns the server (stop it with stop(server)).
    `run`: what the solver's processes run (explorer_figures.run); `deadlines`: the
    seconds a job of each lane may run (DEADLINES)."""
    solver = make_solver(running, run, deadlines)
    try:
        server = ExplorerServer(
            port,
            solver,
            Path(settings_dir or host_contract.default_settings_folder()) / host_contract.SETTINGS_FILE,
            chips or parse_chips(DEFAULT_CHIPS),
            read_deadline=read_deadline,
            max_connections=max_connections,
        )
    except BaseException:
        solver.close()
        raise
    threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True, name="explorer-server"
    ).start()
    return server


def stop(server):
    server.shutdown()
    server.server_close()
    server.solver.close()


def parse_arguments(argv=None):
    """The command line, checked: a port, a --solves or a --settings-dir that cannot
    serve ends the explorer here with argparse's error (exit status 2)."""
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument(
        "--port",
        type=port_number,
        default=DEFAULT_PORT,
        help=f"port on 127.0.0.1 (default {DEFAULT_PORT}; 0 picks a free one)",
    )
    p.add_argument(
        "--settings-dir",
        type=Path,
        default=None,
        help=f"folder of the settings file {host_contract.SETTINGS_FILE} "
        f"(default: $APPDATA/{host_contract.SETTINGS_FOLDER})",
    )
    p.add_argument(
        "--chips",
        type=parse_chips,
        default=parse_chips(DEFAULT_CHIPS),
        help=f"the table's chips, the page's default list (default {DEFAULT_CHIPS})",
    )
    p.add_argument(
        "--solves", type=int, default=2, help=f"solves at a time (default 2, the cores; at most {MAX_SOLVES})"
    )
    args = p.parse_args(argv)
    if not 1 <= args.solves <= MAX_SOLVES:
        p.error(f"give from 1 to {MAX_SOLVES} solves at a time")
    problem = host_contract.folder_problem(Path(os.path.realpath(args.settings_dir))) if args.settings_dir else None
    if problem:
        p.error(f"--settings-dir: the settings cannot be saved there: {problem}")
    return args


def main(argv=None):
    args = parse_arguments(argv)
    solver = make_solver(args.solves)
    try:
        server = ExplorerServer(
            args.port,
            solver,
            (args.settings_dir or host_contract.default_settings_folder()) / host_contract.SETTINGS_FILE,
            args.chips,
        )
    except OSError as e:
        solver.close()
        print(f"the explorer cannot listen on 127.0.0.1:{args.port}: {e.strerror or e}", file=sys.stderr)
        return 1

    def stop(signum, frame):
        # The first Ctrl-C (or SIGTERM) stops the server; any that follow while the
        # server and its solver close are ignored, so that they cannot break off the
        # closing half way (with a traceback, and a solve left behind). Ignored, not
        # handled: the interpreter puts the default back for a handler of its own as it
        # exits, and a press then would end the process by the signal.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise KeyboardInterrupt

    # Ctrl-C stops the server even where it was started with SIGINT ignored (as a
    # shell's background job is); SIGTERM stops it the same way.
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        print(f"Tarvolen risk explorer: {server.url}", flush=True)
        print(f"  settings file: {server.settings_path}", flush=True)
        print("  Ctrl-C stops it.", flush=True)
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        server.server_close()
        # A save under way finishes (its temporary file put in place), and none starts
        # after: the connections' threads end with the process, wherever they are.
        server.save_lock.acquire(timeout=SAVE_WAIT)
        solver.close()
    print("stopped", flush=True)
    return 0
