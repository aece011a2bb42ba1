#!/usr/bin/env bash
# The benchmarks: sets up on a fresh machine, then prints the figures.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
# The stand-in host's modules and the tools package.
export PYTHONPATH="$ROOT/host:$ROOT"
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
    analysis) "$PY" "$ROOT/bench/analysis.py" ;;
    odds) odds_before; "$PY" "$ROOT/bench/odds.py" ;;
    explorer) "$PY" "$ROOT/bench/explorer.py" ;;
    *) "$PY" "$ROOT/bench/analysis.py"; odds_before; "$PY" "$ROOT/bench/odds.py" ;;
esac
