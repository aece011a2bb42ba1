#!/usr/bin/env bash
# The style checks CI runs, and the pre-commit hooks run the same: ruff's lint and
# format check over the Python, mypy over the tools' package (every function typed:
# pyproject.toml's [tool.mypy]), and clang-format over the C++ (scripts/lint_cpp.sh).
# With --mypy-only, only the mypy step (the pre-commit hook's). Sets up on a fresh
# machine first. Exits non-zero on the first check that fails, after saying which.
set -euo pipefail
trap 'exit 130' INT
trap '[ $? -ne 130 ] || echo "Stopped (Ctrl-C)." >&2' EXIT
MYPY_ONLY=0
case "${1-}" in
    "") ;;
    --mypy-only) MYPY_ONLY=1 ;;
    *) echo "lint: unknown argument $1 (give none, or --mypy-only)" >&2; exit 2 ;;
esac
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >&2
cd "$ROOT"
BIN="$(dirname "$PY")"
run_mypy() {
    echo "lint: mypy tarvolen_tools" >&2
    "$BIN/mypy" tarvolen_tools
}
if [ "$MYPY_ONLY" = 1 ]; then
    run_mypy
    exit 0
fi
echo "lint: ruff check" >&2
"$BIN/ruff" check .
echo "lint: ruff format --check" >&2
"$BIN/ruff" format --check .
run_mypy
echo "lint: clang-format" >&2
bash "$ROOT/scripts/lint_cpp.sh"
