#!/usr/bin/env bash
# Refreshes requirements.lock from requirements-dev.txt: the newest versions the lower
# bounds allow, pinned exactly with the hashes of their files, for CPython 3.12 on
# Linux x86_64. The resolver (uv, itself pinned here) runs from a throwaway venv in
# build/. Then set pyproject.toml's [build-system] requires to the lock's
# scikit-build-core (scripts/check_lock.py, run by the set-up, says when they differ).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/python312.sh"
UV_VERSION=0.13.15
TOOL="$ROOT/build/locktool"
if [ ! -x "$TOOL/bin/uv" ] || [ "$("$TOOL/bin/uv" --version | cut -d' ' -f2)" != "$UV_VERSION" ]; then
    rm -rf "$TOOL"
    "$(find_python312)" -m venv "$TOOL"
    "$TOOL/bin/python" -m pip install -q --disable-pip-version-check "uv==$UV_VERSION"
fi
"$TOOL/bin/uv" pip compile -q "$ROOT/requirements-dev.txt" --generate-hashes --upgrade \
    --python-version 3.12 --python-platform x86_64-manylinux_2_28 \
    --custom-compile-command "bash scripts/lock.sh" -o "$ROOT/requirements.lock"
# The installer the set-up runs, pinned by the hashes of all its files.
echo "uv==$UV_VERSION" > "$TOOL/uv.in"
"$TOOL/bin/uv" pip compile -q "$TOOL/uv.in" --generate-hashes --python-version 3.12 \
    --custom-compile-command "bash scripts/lock.sh" -o "$ROOT/requirements-uv.lock"
echo "requirements.lock: $(grep -c "==" "$ROOT/requirements.lock") packages pinned"
