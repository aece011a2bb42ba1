#!/usr/bin/env bash
# Sets up everything on a fresh machine: finds CPython 3.12, makes the project's
# virtual environment in .venv, installs the build and test tools at the versions of
# requirements.lock, and builds and installs the three extension modules into it, with
# the tools' commands (tarvolen-report, tarvolen-explorer, tarvolen-play). It says each
# step it takes, one line each, on stderr.
#
# The tools' package is not copied into the venv: a file tarvolen-work-tree.pth puts
# the work tree on the venv's path instead, so that the commands, the scripts and the
# tests all run the package as it is in the work tree, and no edit of it leaves an
# installed copy behind.
#
# A set-up whose build is current does nothing but check: current means that the
# sources, the build files and the lock hash to what the last complete set-up stored
# in the venv (.venv/.tarvolen-build), the venv still matches the lock, and the built
# modules are installed. Any change of a source file (tracked or not) rebuilds.
# Source it to get $PY (the venv's interpreter) and $ROOT.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

setup_step() { echo "set-up: $*" >&2; }
# Ctrl-C during the set-up (the scripts that source it included): one sentence and the
# status of an interrupt; the step it stopped leaves no build marked current.
trap 'exit 130' INT
trap '[ $? -ne 130 ] || echo "Stopped (Ctrl-C)." >&2' EXIT
# The quick checks run with Ctrl-C ignored: a press lands in the set-up's own trap above
# once they end (in a fraction of a second), never as a traceback of theirs.
# (Their own redirections go inside, where the trap never runs.)
uninterrupted() { (trap '' INT; exec "$@"); }
uninterrupted_quietly() { (trap '' INT; exec "$@" 2>/dev/null); }

source "$ROOT/scripts/python312.sh"
BASE_PY="$(find_python312)"
VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ] || ! uninterrupted_quietly "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)'; then
    setup_step "making the virtual environment .venv with $BASE_PY"
    rm -rf "$VENV"
    "$BASE_PY" -m venv "$VENV"
fi
PY="$VENV/bin/python"
export PIP_DISABLE_PIP_VERSION_CHECK=1
BUILD_STAMP="$VENV/.tarvolen-build"

# One hash of everything the build reads: the build files, the lock, this set-up,
# every file of the C++ folders, the interpreter, and the build settings that pip
# and CMake take from the environment.
build_hash() {
    uninterrupted "$PY" - "$ROOT" "$BASE_PY" <<'EOF'
import hashlib, os, sys
from pathlib import Path
root = Path(sys.argv[1])
h = hashlib.sha256()
h.update(f"{sys.argv[2]} {sys.version}\n".encode())
for name in sorted(n for n in os.environ if n == "CMAKE_ARGS" or n.startswith(("SKBUILD", "CMAKE_BUILD"))):
    h.update(f"{name}={os.environ[name]}\n".encode())
files = [root / n for n in ("CMakeLists.txt", "pyproject.toml", "requirements.lock", "requirements-uv.lock", "scripts/setup.sh",
                            "scripts/python312.sh", "scripts/check_lock.py")]
for folder in ("common", "strategy", "installer", "odds"):
    files += [p for p in (root / folder).rglob("*") if p.is_file() and "__pycache__" not in p.parts]
for path in sorted(files):
    h.update(f"{path.relative_to(root).as_posix()}\n".encode())
    h.update(hashlib.sha256(path.read_bytes()).digest() if path.exists() else b"missing")
print(h.hexdigest())
EOF
}

SITE="$(uninterrupted "$PY" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
WORK_TREE_PTH="$SITE/tarvolen-work-tree.pth"
modules_installed() {
    local name
    for name in Tarvolen Add_strategy_Tarvolen tarvolen_odds; do
        compgen -G "$SITE/$name.cpython-312*" >/dev/null || return 1
    done
    [ "$(cat "$WORK_TREE_PTH" 2>/dev/null)" = "$ROOT" ] && [ ! -e "$SITE/tarvolen_tools" ]
}

SOURCES_HASH="$(build_hash)"
if [ "$(cat "$BUILD_STAMP" 2>/dev/null)" = "$SOURCES_HASH" ] && modules_installed \
        && uninterrupted_quietly "$PY" "$ROOT/scripts/check_lock.py"; then
    :  # the build is current
else
    rm -f "$BUILD_STAMP"  # a set-up that stops half-way leaves no build marked current
    # Exactly the locked versions, each file checked against its hash (refresh the lock
    # with scripts/lock.sh). uv installs them (some 6 s where pip takes 80): pip brings
    # uv itself in first, pinned by its hashes in requirements-uv.lock.
    setup_step "installing uv, the installer, at the version of requirements-uv.lock"
    "$PY" -m pip install -q --require-hashes -r "$ROOT/requirements-uv.lock"
    setup_step "installing the build and test tools at the versions of requirements.lock"
    "$VENV/bin/uv" pip install -q --native-tls --python "$PY" --require-hashes -r "$ROOT/requirements.lock"
    setup_step "checking the venv against requirements.lock"
    "$PY" "$ROOT/scripts/check_lock.py"
    # The build tools (scikit-build-core, cmake, ninja) come from the lock into the venv,
    # so the build needs no isolated environment.
    setup_step "building Tarvolen, Add_strategy_Tarvolen and tarvolen_odds and installing them into .venv (minutes on a first run)"
    "$PY" -m pip install -q --no-build-isolation --no-deps -C 'wheel.exclude=tarvolen_tools/**' "$ROOT"
    rm -rf "$SITE/tarvolen_tools"  # a copy an install of the whole wheel left
    echo "$ROOT" > "$WORK_TREE_PTH"
    echo "$SOURCES_HASH" > "$BUILD_STAMP"
    setup_step "done; the next command rebuilds only when a source or build file changes"
fi
