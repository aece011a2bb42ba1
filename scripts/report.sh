#!/usr/bin/env bash
# The risk report: sets up on a fresh machine, then writes the report (see --help).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >&2
# The tools package and the stand-in host's modules (the strategy module imports them).
PYTHONPATH="$ROOT:$ROOT/host" exec "$PY" -m tools.risk_report "$@"
