#!/usr/bin/env bash
# The main job: sets up on a fresh machine, then plays a live session of the
# strategy on the simulated table and runs the analysis. Options: see --help.
set -euo pipefail
trap 'exit 130' INT
trap '[ $? -ne 130 ] || echo "Stopped (Ctrl-C)." >&2' EXIT
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >&2
# The tools package, from the work tree.
PYTHONPATH="$ROOT" exec "$PY" -m tarvolen_tools.play "$@"
