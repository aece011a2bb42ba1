#!/usr/bin/env bash
# The risk report: sets up on a fresh machine, then writes the report (see --help).
set -euo pipefail
trap 'exit 130' INT
trap '[ $? -ne 130 ] || echo "Stopped (Ctrl-C)." >&2' EXIT
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >&2
# The tools package, from the work tree (it brings the stand-in host with it).
PYTHONPATH="$ROOT" exec "$PY" -m tarvolen_tools.report "$@"
