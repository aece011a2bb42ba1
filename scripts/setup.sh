#!/usr/bin/env bash
# Sets up everything on a fresh machine: finds CPython 3.12, makes the project's
# virtual environment in .venv, installs the build and test tools, and builds and
# installs both extension modules into it. Safe to run again: it rebuilds.
# Source it to get $PY (the venv's interpreter) and $ROOT.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

find_python312() {
    local candidate
    if [ -n "${TARVOLEN_PYTHON:-}" ]; then echo "$TARVOLEN_PYTHON"; return; fi
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.12.*/bin/python3.12; do
            [ -x "$candidate" ] && { echo "$candidate"; return; }
        done
    fi
    for candidate in python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
            command -v "$candidate"; return
        fi
    done
    echo "CPython 3.12 not found; set TARVOLEN_PYTHON to its interpreter" >&2
    return 1
}

BASE_PY="$(find_python312)"
VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    rm -rf "$VENV"
    "$BASE_PY" -m venv "$VENV"
fi
PY="$VENV/bin/python"
export PIP_DISABLE_PIP_VERSION_CHECK=1
"$PY" -m pip install -q -r "$ROOT/requirements-dev.txt"
# The build tools come from the venv, so the build needs no isolated environment.
"$PY" -m pip install -q --no-build-isolation "$ROOT"
