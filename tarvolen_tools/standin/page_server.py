"""The stand-in host's page on loopback: serves index.html and scripts.js from a
folder and takes the form's "save" as the settings file the strategy reads.

Only 127.0.0.1 is listened on. A save must be one JSON object; anything else is
refused with 400 and the settings file is left as it was. The file is replaced in
one step, so the strategy never reads half a file.
"""

import json
import os
import threading
from collections.abc import Mapping
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

from tarvolen_tools import contract as host_contract

MAX_SETTINGS_BYTES = 64 * 1024


class PageHandler(SimpleHTTPRequestHandler):
    settings_path: Path | None = None

    def do_POST(self) -> None:
        if self.path != "/save":
            self.send_error(404)
            return
        length = int(self.headers.get("Content-Length") or 0)
        if not 0 < length <= MAX_SETTINGS_BYTES:
            self.send_error(400, "settings missing or too large")
            return
        body = self.rfile.read(length)
        try:
            settings = json.loads(body)
        except ValueError:
            settings = None
        if not isinstance(settings, dict):
            self.send_error(400, "settings must be one JSON object")
            return
        assert self.settings_path is not None  # serve() gives every handler its settings file
        write_settings(self.settings_path, settings)
        self.send_response(204)
        self.end_headers()

    def log_message(self, format: str, *args: Any) -> None:  # quiet: the tests and the main job print their own
        pass


def write_settings(path: str | os.PathLike[str], settings: Mapping[str, Any]) -> None:
    """Saves the form as the host's page does: the whole file replaced in one step."""
    host_contract.save_settings(path, settings)


def serve(folder: str | os.PathLike[str], settings_path: str | os.PathLike[str]) -> tuple[ThreadingHTTPServer, str]:
    """Starts the server in a thread; returns (server, base URL). Stop with server.shutdown()."""
    handler = partial(type("Handler", (PageHandler,), {"settings_path": Path(settings_path)}), directory=str(folder))
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"
