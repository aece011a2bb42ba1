#!/usr/bin/env bash
# The risk explorer: sets up on a fresh machine, then serves the page on 127.0.0.1
# and prints its address with the token the page needs, and opens it in the browser.
# Options: --port N (default 8740, 0 for any free port), --settings-dir DIR (default
# $APPDATA/Orvanta_Roulette), --chips 0.1,0.5,1,2,5,25, --solves N, --no-browser (only
# print the address). Ctrl-C stops it.
set -euo pipefail
trap 'exit 130' INT
trap '[ $? -ne 130 ] || echo "Stopped (Ctrl-C)." >&2' EXIT
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >&2
# The tools package, from the work tree (it brings the stand-in host with it).
PYTHONPATH="$ROOT" exec "$PY" -m tarvolen_tools.explorer "$@"
