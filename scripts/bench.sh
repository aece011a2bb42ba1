#!/usr/bin/env bash
# The benchmarks: sets up on a fresh machine, then prints the figures. They run as
# modules of the work tree (python -m bench.NAME), which finds the tools package there.
set -euo pipefail
trap 'exit 130' INT
trap '[ $? -ne 130 ] || echo "Stopped (Ctrl-C)." >&2' EXIT
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
case "${1:-all}" in
    analysis) "$PY" -m bench.analysis ;;
    odds) "$PY" -m bench.odds ;;
    explorer) "$PY" -m bench.explorer ;;
    *) "$PY" -m bench.analysis; "$PY" -m bench.odds ;;
esac
