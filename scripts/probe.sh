# The probe build, for the tests that need it: both modules claiming another
# interpreter version (the version-warning test) and the test-only helper module
# _tarvolen_checks (the rounding test). Sourced with $ROOT and $PY set (scripts/setup.sh);
# exports TARVOLEN_PROBE_DIR. The build tools are the venv's.
PROBE_BUILD="$ROOT/build/probe"
PATH="$(dirname "$PY"):$PATH" cmake -S "$ROOT" -B "$PROBE_BUILD" -G Ninja -DPython_EXECUTABLE="$PY" \
    -DTARVOLEN_CLAIMED_VERSION=3.11 >/dev/null
PATH="$(dirname "$PY"):$PATH" cmake --build "$PROBE_BUILD" >/dev/null
export TARVOLEN_PROBE_DIR="$PROBE_BUILD"
