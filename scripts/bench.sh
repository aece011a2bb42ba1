#!/usr/bin/env bash
# The benchmarks: sets up on a fresh machine, then prints the figures. They run as
# modules of the work tree (python -m bench.NAME), which finds the tools package there.
set -euo pipefail
trap 'exit 130' INT
trap '[ $? -ne 130 ] || echo "Stopped (Ctrl-C)." >&2' EXIT
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
# The odds benchmark times the live solve beside the one it replaced, built here from
# that commit's sources with the release build's flags (TARVOLEN_BENCH_BEFORE names
# another commit; "none" leaves the comparison out).
odds_before() {
    local ref="${TARVOLEN_BENCH_BEFORE:-142dc29}"
    [ "$ref" != none ] || return 0
    local dir="$ROOT/build/bench_before/$ref"
    if [ ! -f "$dir/.built" ]; then
        echo "bench: building tarvolen_odds as of $ref for the comparison"
        rm -rf "$dir" && mkdir -p "$dir/src"
        git -C "$ROOT" archive "$ref" odds common | tar -x -C "$dir/src"
        local include suffix
        include="$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
        suffix="$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
        g++ -std=c++20 -O3 -DNDEBUG -shared -fPIC -fvisibility=hidden -ffp-contract=off -I "$include" \
            "$dir"/src/odds/*.cpp -o "$dir/tarvolen_odds$suffix" -lpthread
        touch "$dir/.built"
    fi
    export TARVOLEN_BENCH_BEFORE_DIR="$dir" TARVOLEN_BENCH_BEFORE_REF="$ref"
}
case "${1:-all}" in
    analysis) "$PY" -m bench.analysis ;;
    odds) odds_before; "$PY" -m bench.odds ;;
    explorer) "$PY" -m bench.explorer ;;
    wait) "$PY" -m bench.wait ;;
    *) "$PY" -m bench.analysis; odds_before; "$PY" -m bench.odds ;;
esac
