#!/usr/bin/env bash
# The benchmarks: sets up on a fresh machine, then prints the figures.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
# The stand-in host's modules and the tools package.
export PYTHONPATH="$ROOT/host:$ROOT"
case "${1:-all}" in
    analysis) "$PY" "$ROOT/bench/analysis.py" ;;
    odds) "$PY" "$ROOT/bench/odds.py" ;;
    explorer) "$PY" "$ROOT/bench/explorer.py" ;;
    *) "$PY" "$ROOT/bench/analysis.py"; "$PY" "$ROOT/bench/odds.py" ;;
esac
