#!/usr/bin/env bash
# The test command: sets everything up on a fresh machine, then runs the tests.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/browser.sh"
cd "$ROOT"

# A build that claims another interpreter version, for the version-warning test.
PROBE_BUILD="$ROOT/build/probe"
cmake -S "$ROOT" -B "$PROBE_BUILD" -G Ninja -DPython_EXECUTABLE="$PY" -DTARVOLEN_CLAIMED_VERSION=3.11 >/dev/null
cmake --build "$PROBE_BUILD" >/dev/null
export TARVOLEN_PROBE_DIR="$PROBE_BUILD"

"$PY" -m pytest "$@"

# The same suite against the sanitizer build (skip with TARVOLEN_SKIP_SANITIZER=1).
if [ -z "${TARVOLEN_SKIP_SANITIZER:-}" ]; then
    echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer) =="
    ROOT="$ROOT" PY="$PY" bash "$ROOT/scripts/sanitize.sh" "$@"
fi
