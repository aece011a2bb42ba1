"""The risk explorer's command line: a page on loopback where the player types the
session's settings and the exact odds answer as they type.

Run: tarvolen-explorer (or bash scripts/explore.sh) [--port 8740] [--settings-dir DIR]
     [--chips 0.1,0.5,1,2,5,25] [--no-browser]
It prints the page's address (with the token the page needs), opens it in the
player's browser (not with --no-browser), and serves until Ctrl-C.
"""

import argparse
import os
import signal
import sys
import webbrowser
from pathlib import Path
from types import FrameType

from tarvolen_tools import contract, session
from tarvolen_tools.explorer.server import make_server

DEFAULT_PORT = 8740
SAVE_WAIT = 10.0  # seconds a save under way is given to finish when the server stops
# --solves: at most this many solves at a time.
MAX_SOLVES = 16


def chip_list(text: str) -> tuple[int, ...]:
    try:
        return session.parse_chips(text)
    except session.Refused as e:
        raise argparse.ArgumentTypeError(str(e).removeprefix("--chips ")) from None


def port_number(text: str) -> int:
    """--port: a port of 127.0.0.1, or 0 for any free one."""
    port = int(text) if text.strip().isdigit() and text.strip().isascii() else -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"give a port from 0 to 65535 (0 picks a free one), not {text!r}")
    return port


def parse_arguments(argv: list[str] | None = None) -> argparse.Namespace:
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
        help=f"folder of the settings file {contract.SETTINGS_FILE} " f"(default: $APPDATA/{contract.SETTINGS_FOLDER})",
    )
    p.add_argument(
        "--chips",
        type=chip_list,
        default=session.DEFAULT_CHIPS,
        help="the table's chips, the page's default list (default: the stand-in table's, "
        + ",".join(session.amount_words(c) for c in session.DEFAULT_CHIPS)
        + ")",
    )
    p.add_argument(
        "--solves", type=int, default=2, help=f"solves at a time (default 2, the cores; at most {MAX_SOLVES})"
    )
    p.add_argument(
        "--no-browser", action="store_true", help="only print the page's address; do not open it in the browser"
    )
    args = p.parse_args(argv)
    if not 1 <= args.solves <= MAX_SOLVES:
        p.error(f"give from 1 to {MAX_SOLVES} solves at a time")
    problem = contract.folder_problem(Path(os.path.realpath(args.settings_dir))) if args.settings_dir else None
    if problem:
        p.error(f"--settings-dir: the settings cannot be saved there: {problem}")
    return args


def open_in_browser(url: str) -> None:
    """Opens the page in the player's browser (the system's default on Windows, $BROWSER
    or the first browser found elsewhere); where none opens, the printed address serves."""
    try:
        opened = webbrowser.open(url)
    except (webbrowser.Error, OSError):
        opened = False
    if not opened:
        print("  (no browser could be opened: open the address above)", flush=True)


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(argv)
    try:
        server = make_server(args.port, args.settings_dir, args.chips, running=args.solves)
    except OSError as e:
        print(f"the explorer cannot listen on 127.0.0.1:{args.port}: {e.strerror or e}", file=sys.stderr)
        return 1

    def stop(signum: int, frame: FrameType | None) -> None:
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
        if not args.no_browser:
            open_in_browser(server.url)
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
        server.solver.close()
    print("stopped", flush=True)
    return 0
