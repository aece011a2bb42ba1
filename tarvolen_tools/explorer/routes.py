"""The explorer's routes: its page's files, /api/config, the figures' requests (each a
job of the solver, answered at once where it is quick, else polled), a job's poll and
cancel, and /api/use, which writes the settings file as the host's page saves it.
"""

import re
import time
from http import HTTPStatus
from pathlib import Path
from typing import Any

from tarvolen_tools import contract, pace, session, words
from tarvolen_tools.explorer import schema, solver
from tarvolen_tools.explorer.hardening import HardenedHandler
from tarvolen_tools.explorer.schema import FIELDS, Refused, settings_file_content, settings_of

PAGE_DIR = Path(__file__).resolve().parent / "page"
PAGE_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/explorer.js": ("explorer.js", "text/javascript; charset=utf-8"),
    "/explorer.css": ("explorer.css", "text/css; charset=utf-8"),
}
JOB_PATH = re.compile(r"^/api/jobs/([a-z][0-9]{1,12})(/cancel)?$")
DEFAULT_SESSIONS = 10
# A request waits this long for its answer before it is handed a job to poll.
ANSWER_WITHIN = 0.09
# Figures estimated to take longer than this go to the background at once.
BACKGROUND_ABOVE = 0.25
# "Use these settings" waits this long for the solve that checks its wait.
USE_CHECK_SECONDS = 300.0  # the figures lane's deadline
# A poll of a job waits this long for its end before it answers with the progress,
# so that an answer reaches the page as soon as it is there.
POLL_WAIT = 0.25


class ExplorerHandler(HardenedHandler):
    server: Any  # the ExplorerServer

    def do_GET(self) -> None:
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

    def do_POST(self) -> None:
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
            assert kind is not None  # a path that names no job is one of FIELDS
            s = settings_of(data, kind, self.server.chips)
            if kind == "use":
                self._use(s)
            else:
                self._solve(kind, s)
        except Refused as refused:
            self._refuse(refused)
        except solver.Busy as busy:
            self._json(HTTPStatus.SERVICE_UNAVAILABLE, {"error": str(busy)})

    def do_PUT(self) -> None:
        self.close_connection = True
        self._refuse(Refused("the explorer takes GET and POST only", HTTPStatus.METHOD_NOT_ALLOWED))

    do_DELETE = do_PATCH = do_OPTIONS = do_PUT

    # -- the work

    def _config(self) -> dict[str, Any]:
        """What the page reads at its start: the table's chips, the settings file, the
        modes, the defaults and bounds of the fields, and the strategy in words."""
        return {
            "chips": [c / 100 for c in self.server.chips],
            "settings_file": str(self.server.settings_path),
            "modes": list(contract.MODES),
            "options": list(contract.OPTIONS),
            "strategy_words": dict(zip(("title", "paragraphs"), words.title_and_paragraphs())),
            "defaults": {
                **session.DEFAULTS,
                "sessions": DEFAULT_SESSIONS,
                "option": session.DEFAULT_OPTION,
                "wait": "",
                "mode": session.DEFAULT_MODE,
            },
            "bounds": {
                "amount": [0.01, contract.LARGEST_AMOUNT],
                "sessions": [1, schema.MAX_SESSIONS],
                "wait": [0, session.MAX_WAIT],
            },
        }

    def _solve(self, kind: str, s: schema.Settings) -> None:
        estimate = s.pop("estimate", None)
        job = self.server.solver.submit(kind, s)
        if kind != "figures" or estimate <= BACKGROUND_ABOVE:
            job.done.wait(ANSWER_WITHIN)
        view = job.view()
        if estimate is not None:
            view["estimate"] = estimate
        self._json(HTTPStatus.OK if job.done.is_set() else HTTPStatus.ACCEPTED, view)

    def _job_answer(self, job_id: str) -> None:
        job = self.server.solver.get(job_id)
        if job is None:
            raise Refused("no such job (it may have been answered long ago)", HTTPStatus.NOT_FOUND)
        job.done.wait(POLL_WAIT)
        self._json(HTTPStatus.OK if job.done.is_set() else HTTPStatus.ACCEPTED, job.view())

    def _check_the_wait(self, s: schema.Settings) -> None:
        """A wait that keeps the session at the table past the bound is refused, from the
        session's figures solved as a job of the solver's (no solve runs in the server)."""
        wait = session.parse_wait(s["wait"], "wait")
        if wait <= 0:
            return
        job = self.server.solver.submit("figures", {k: v for k, v in s.items() if k not in ("option", "wait")})
        deadline = time.monotonic() + USE_CHECK_SECONDS
        # Asked for its answer as the page asks: a job no one asks for is cancelled.
        while not job.done.wait(solver.UNASKED / 4) and time.monotonic() < deadline:
            self.server.solver.get(job.id)
        if job.state != "done" or not isinstance(job.result, dict):
            self.server.solver.cancel(job.id)
            raise Refused(
                "the wait could not be checked against the time at the table (its solve did not answer): "
                "nothing was written; try again",
                HTTPStatus.SERVICE_UNAVAILABLE,
            )
        r = job.result
        if why := pace.refusal_of(wait, r["expected_spins"], r["expected_bets_at_high"], "The wait"):
            raise Refused(why)

    def _use(self, s: schema.Settings) -> None:
        self._check_the_wait(s)
        content = settings_file_content(s)
        try:
            with self.server.save_lock:
                contract.save_settings(self.server.settings_path, content)
        except contract.SettingsFolderProblem as e:
            raise Refused(f"the settings file could not be written: {e}", HTTPStatus.INTERNAL_SERVER_ERROR) from None
        except OSError as e:
            raise Refused(
                f"the settings file could not be written: {e.strerror or e}", HTTPStatus.INTERNAL_SERVER_ERROR
            ) from None
        self._json(
            HTTPStatus.OK,
            {"written": str(self.server.settings_path), "settings": content, "at": time.strftime("%H:%M:%S")},
        )
