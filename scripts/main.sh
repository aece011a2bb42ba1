#!/usr/bin/env bash
# The main job: sets up on a fresh machine, then plays a live session of the
# strategy on the simulated table and runs the analysis. Options: see --help.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >&2
# The stand-in host's modules and the tools package.
PYTHONPATH="$ROOT/host:$ROOT" exec "$PY" "$ROOT/host/main.py" "$@"
