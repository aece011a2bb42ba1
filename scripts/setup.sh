#!/usr/bin/env bash
# Sets up everything on a fresh machine: finds CPython 3.12, makes the project's
# virtual environment in .venv, installs the build and test tools at the versions of
# requirements.lock, and builds and installs both extension modules into it. Safe to
# run again: it rebuilds.
# Source it to get $PY (the venv's interpreter) and $ROOT.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

source "$ROOT/scripts/python312.sh"
BASE_PY="$(find_python312)"
VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    rm -rf "$VENV"
    "$BASE_PY" -m venv "$VENV"
fi
PY="$VENV/bin/python"
export PIP_DISABLE_PIP_VERSION_CHECK=1
# Exactly the locked versions, each file checked against its hash (refresh the lock
# with scripts/lock.sh).
"$PY" -m pip install -q --require-hashes -r "$ROOT/requirements.lock"
"$PY" "$ROOT/scripts/check_lock.py"
# The build tools (scikit-build-core, cmake, ninja) come from the lock into the venv,
# so the build needs no isolated environment.
"$PY" -m pip install -q --no-build-isolation --no-deps "$ROOT"
