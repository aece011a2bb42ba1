#!/usr/bin/env bash
# The sanitizer job: builds both modules with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the test suite against that build with the
# runtime preloaded into python3.12, and fails on any sanitizer error or on a leak
# of ours (the interpreter's own leaks at exit are filtered out). The browser tests, the
# report, the chart and the front ends' command lines (a browser, and plotting in Python:
# under the sanitizers' unwinder one main job takes some three minutes, most of them
# importing matplotlib) stay with the normal run; the C++ they drive is the live
# session's, which the other tests hold under the sanitizers.
# Sets up on a fresh machine (scripts/setup.sh) unless $ROOT and $PY are given, and
# makes the probe build unless $TARVOLEN_PROBE_DIR names one. Extra arguments go to
# pytest. The tests run on every core (pytest-xdist, grouped as the normal run groups
# them); each worker's leaks are checked at its exit, in a log of its own.
set -euo pipefail
if [ -z "${ROOT:-}" ] || [ -z "${PY:-}" ]; then
    source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/setup.sh"
fi
if [ -z "${TARVOLEN_PROBE_DIR:-}" ]; then
    source "$ROOT/scripts/probe.sh"
fi
BUILD="$ROOT/build/asan"
PATH="$(dirname "$PY"):$PATH" cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$PY" -DTARVOLEN_SANITIZE=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
PATH="$(dirname "$PY"):$PATH" cmake --build "$BUILD" >/dev/null
rm -rf "$BUILD/logs" && mkdir -p "$BUILD/logs"

LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:log_path=$BUILD/logs/asan" \
LSAN_OPTIONS="exitcode=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$BUILD/logs/asan" \
PYTHONPATH="$BUILD:$ROOT" TARVOLEN_MODULE_DIR="$BUILD" TARVOLEN_SANITIZER_RUN=1 \
TARVOLEN_FUZZ_EXAMPLES="${TARVOLEN_FUZZ_EXAMPLES:-60}" \
    "$PY" -m pytest -p no:cacheprovider -n auto --dist loadgroup --ignore="$ROOT/tests/test_browser.py" \
    --ignore="$ROOT/tests/test_report.py" --ignore="$ROOT/tests/test_report_page.py" \
    --ignore="$ROOT/tests/test_live_graph.py" --ignore="$ROOT/tests/test_command_lines.py" \
    --ignore="$ROOT/tests/test_session.py" --ignore="$ROOT/tests/test_session_end_to_end.py" \
    --ignore="$ROOT/tests/test_wait.py" "$@"
"$PY" "$ROOT/scripts/sanitizer_leaks.py" "$BUILD/logs"
