#!/usr/bin/env bash
# The test command: sets everything up on a fresh machine (the venv, both modules, the
# probe build, the system's Chromium), then runs the suite on every core (pytest-xdist;
# tests that must not overlap are grouped in tests/conftest.py). Extra arguments go to
# pytest, e.g. `-n 0` for one process or `-k browser`. The sanitizer run is its own
# command: scripts/sanitize.sh.
set -euo pipefail
trap 'exit 130' INT
trap '[ $? -ne 130 ] || echo "Stopped (Ctrl-C)." >&2' EXIT
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/browser.sh"
source "$ROOT/scripts/probe.sh"
cd "$ROOT"
exec "$PY" -m pytest -n auto --dist loadgroup "$@"
