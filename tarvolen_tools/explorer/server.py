"""The explorer's server: one function makes it (`make_server`), with its solver, its
token, its settings file and its bound on connections; `serve` runs it in a thread
and `stop` ends it and its solver. The routes are `routes.ExplorerHandler`'s, the
hardening `hardening`'s, the command line `cli`'s.

The server listens on 127.0.0.1 only and answers its own page: the page's files, and
small JSON requests (size-capped; every number finite, in whole cents and within
bounds; unknown keys refused). Every request to /api/ carries the random token the
server makes at its start and prints in its address, so that neither another site's
page nor another user of the machine can drive it; the page's own files need none.
The figures of a setting answer at once where the solve is quick; otherwise the
request gets a job to poll, and the solve goes on in a process of its own (solver),
never in the server's threads. "Use these settings" writes the settings file the live
session reads as the host's page saves it. Its folder is fixed when the server starts.
"""

import secrets
import socket
import sys
import threading
from collections.abc import Callable, Mapping
from http.server import ThreadingHTTPServer
from pathlib import Path
from socketserver import BaseServer
from typing import Any

from tarvolen_tools import contract, session
from tarvolen_tools.explorer import figures, solver
from tarvolen_tools.explorer.hardening import MAX_CONNECTIONS, READ_DEADLINE, Slot, token_matches, turn_away
from tarvolen_tools.explorer.routes import ExplorerHandler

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
# The seconds a job of each lane may run before its process is killed: the figures'
# solves are held to the odds module's 60 s, the chips to 20 s a chip (up to 12), the
# pick to its measured size; these are the bounds of a solve gone wrong.
DEADLINES = {"figures": 300.0, "beside": 300.0, "map and chips": 300.0, "pick": 120.0}
# A job's process runs the main module again, as multiprocessing does: where that is
# the explorer, its imports are loaded once in the fork server, so that a job starts in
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
Run = Callable[..., Any]


class ExplorerServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(
        self,
        port: int,
        jobs: solver.Solver,
        settings_path: Path,
        chips: tuple[int, ...],
        read_deadline: float = READ_DEADLINE,
        max_connections: int = MAX_CONNECTIONS,
    ) -> None:
        self.solver, self.settings_path, self.chips = jobs, Path(settings_path), tuple(chips)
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

    def process_request(self, request: Any, client_address: Any) -> None:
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

    def serve_connection(self, request: socket.socket, client_address: Any, slot: Slot) -> None:
        try:
            self.process_request_thread(request, client_address)
        finally:
            slot.release()

    def token_matches(self, sent: str | None) -> bool:
        return token_matches(sent, self.token)

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A page closed or reloaded while its answer was on the way is no fault.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        BaseServer.handle_error(self, request, client_address)

    @property
    def url(self) -> str:
        """The page's address with the token, as printed at the start."""
        return f"http://127.0.0.1:{self.port}/?token={self.token}"


def make_solver(
    running: int = 2, run: Run = figures.run, deadlines: Mapping[str, float] | None = None
) -> solver.Solver:
    """The solver of the explorer's jobs: `running` figures at a time, and beside them
    one job of each other lane. `run`: what a job's process runs (figures.run);
    `deadlines`: the seconds a job of each lane may run (DEADLINES)."""
    caps = {"figures": running, "beside": 1, "map and chips": 1, "pick": 1}
    return solver.Solver(run, LANES, caps, preload=SERVER_IMPORTS, deadlines=deadlines or DEADLINES)


def make_server(
    port: int = 0,
    settings_dir: Path | str | None = None,
    chips: tuple[int, ...] | None = None,
    running: int = 2,
    run: Run = figures.run,
    read_deadline: float = READ_DEADLINE,
    max_connections: int = MAX_CONNECTIONS,
    deadlines: Mapping[str, float] | None = None,
) -> ExplorerServer:
    """The explorer's server on 127.0.0.1:`port` (0: any free port), with its solver;
    the settings file in `settings_dir` (default: the host's folder). A server that
    cannot listen closes its solver before the error goes on."""
    folder = Path(settings_dir) if settings_dir else contract.default_settings_folder()
    contract.remove_stale_saves(folder)
    jobs = make_solver(running, run, deadlines)
    try:
        return ExplorerServer(
            port,
            jobs,
            folder / contract.SETTINGS_FILE,
            chips or session.DEFAULT_CHIPS,
            read_deadline=read_deadline,
            max_connections=max_connections,
        )
    except BaseException:
        jobs.close()
        raise


def serve(**settings: Any) -> ExplorerServer:
    """Starts the explorer in a thread (make_server's settings); returns the server
    (stop it with stop(server))."""
    server = make_server(**settings)
    threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True, name="explorer-server"
    ).start()
    return server


def stop(server: ExplorerServer) -> None:
    server.shutdown()
    server.server_close()
    server.solver.close()
