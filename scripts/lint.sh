#!/usr/bin/env bash
# The style checks CI runs, and the pre-commit hooks run the same: ruff's lint and
# format check over the Python, mypy over the typed modules, and clang-format over the
# C++ (scripts/lint_cpp.sh). Sets up on a fresh machine first. Exits non-zero on the
# first check that fails, after saying which.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >&2
cd "$ROOT"
BIN="$(dirname "$PY")"
# The modules that carry type hints throughout; mypy checks them and what they import.
TYPED=(tarvolen_tools/contract.py tarvolen_tools/figures.py tarvolen_tools/explorer/figures.py)
echo "lint: ruff check" >&2
"$BIN/ruff" check .
echo "lint: ruff format --check" >&2
"$BIN/ruff" format --check .
echo "lint: mypy ${TYPED[*]}" >&2
"$BIN/mypy" "${TYPED[@]}"
echo "lint: clang-format" >&2
bash "$ROOT/scripts/lint_cpp.sh"
