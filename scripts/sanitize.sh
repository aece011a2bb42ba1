#!/usr/bin/env bash
# The sanitizer job: builds both modules with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the test suite against that build with the
# runtime preloaded into python3.12, and fails on any sanitizer error or on a leak
# of ours (the interpreter's own leaks at exit are filtered out). The browser test and
# the report (a browser, and plotting in Python) stay with the normal run.
# Expects $ROOT and $PY (scripts/setup.sh). Extra arguments go to pytest.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
PY="${PY:-$ROOT/.venv/bin/python}"
BUILD="$ROOT/build/asan"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$PY" -DTARVOLEN_SANITIZE=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
PATH="$(dirname "$PY"):$PATH" cmake --build "$BUILD" >/dev/null
rm -rf "$BUILD/logs" && mkdir -p "$BUILD/logs"

LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:log_path=$BUILD/logs/asan" \
LSAN_OPTIONS="exitcode=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$BUILD/logs/asan" \
PYTHONPATH="$BUILD:$ROOT/host" TARVOLEN_MODULE_DIR="$BUILD" TARVOLEN_SANITIZER_RUN=1 \
TARVOLEN_FUZZ_EXAMPLES="${TARVOLEN_FUZZ_EXAMPLES:-60}" \
    "$PY" -m pytest -p no:cacheprovider --ignore="$ROOT/tests/test_browser.py" \
    --ignore="$ROOT/tests/test_report.py" "$@"
"$PY" "$ROOT/scripts/sanitizer_leaks.py" "$BUILD/logs"
