"""The explorer's HTTP hardening, apart from its routes: a bound on the connections served
at once, a deadline for each request to arrive whole, a request's body read exactly to
its length (or the connection closed), and only the explorer's own page let through
(its Host, its Origin and, to /api/, the server's token).
"""

import hmac
import io
import json
import re
import socket
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler
from typing import Any

from tarvolen_tools.explorer.schema import MAX_BODY, Refused, decode

# The header in which the page sends the server's token with every request to /api/.
TOKEN_HEADER = "X-Explorer-Token"
# A request (its line, headers and body) must arrive whole within this many seconds of
# its connection being ready for it; a kept-open connection idle that long is closed.
READ_DEADLINE = 10.0
# An answer that the client does not take within this many seconds ends its connection.
WRITE_TIMEOUT = 10.0
# Connections served at once; one more is answered 503 and closed at once.
MAX_CONNECTIONS = 32


def token_matches(sent: str | None, token: str) -> bool:
    # In constant time, so that the answer's timing tells nothing of the token.
    return sent is not None and hmac.compare_digest(sent.encode("utf-8", "replace"), token.encode())


class Slot:
    """One connection's place among those served at once, given back once only."""

    def __init__(self, slots: threading.Semaphore) -> None:
        self.slots, self.lock, self.held = slots, threading.Lock(), True

    def release(self) -> None:
        with self.lock:
            if self.held:
                self.held = False
                self.slots.release()


def turn_away(request: socket.socket) -> None:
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

    def __init__(self, sock: socket.socket) -> None:
        super().__init__()
        self.sock = sock
        self.raw = sock.makefile("rb", buffering=0)
        self.deadline = time.monotonic() + READ_DEADLINE

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int | None:
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the request did not arrive in time")
        self.sock.settimeout(left)
        try:
            return self.raw.readinto(buffer)
        finally:
            self.sock.settimeout(WRITE_TIMEOUT)

    def close(self) -> None:
        self.raw.close()
        super().close()


class HardenedHandler(BaseHTTPRequestHandler):
    """A handler for loopback that answers only its own page: a deadline for each request,
    bodies read only as far as their length says and never left behind on a kept-open
    connection, the token checked for /api/, and answers that tell a browser not to
    cache, sniff or send a referrer."""

    protocol_version = "HTTP/1.1"
    # The headers and the body go out in two writes: without this the second waits
    # for the client's delayed acknowledgement of the first (some 40 ms) on a kept-open
    # connection.
    disable_nagle_algorithm = True
    server_version = "TarvolenExplorer"
    sys_version = ""
    server: Any  # the explorer's server: its hosts, its token and its read deadline

    def log_message(self, format: str, *args: Any) -> None:  # quiet: the page shows what matters
        pass

    def setup(self) -> None:
        super().setup()
        self.rfile.close()  # the plain reader is replaced by one with deadlines
        self.reader = DeadlineReader(self.connection)
        self.rfile = io.BufferedReader(self.reader)

    def handle_one_request(self) -> None:
        # Each request has its own deadline; reading its body (if any) is tracked, so
        # that a request answered without reading it ends its connection: a body left
        # unread would be taken for the next request.
        self.reader.deadline = time.monotonic() + self.server.read_deadline
        self.body_read = False
        self.headers = None  # type: ignore[assignment]  # until this request's headers are read
        super().handle_one_request()
        if not self.body_read and self.headers_say_body():
            self.close_connection = True

    def headers_say_body(self) -> bool:
        if self.headers is None:
            return False
        length = self.headers.get("Content-Length")
        return bool(self.headers.get("Transfer-Encoding")) or (length is not None and length.strip() != "0")

    # -- answers

    def _send(self, status: int, body: bytes, content_type: str) -> None:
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

    def _json(self, status: int, data: Any) -> None:
        self._send(status, json.dumps(data, allow_nan=False).encode(), "application/json")

    def _refuse(self, refused: Refused) -> None:
        self._json(refused.status, {"error": str(refused)})

    def _own_request(self, path: str) -> None:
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

    def _body(self) -> dict[str, Any]:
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
