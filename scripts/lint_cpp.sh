#!/usr/bin/env bash
# The C++ style check: every .cpp and .hpp of common/, strategy/, installer/, odds/ and
# tests/native/ against the repository's .clang-format, with Debian's clang-format 14
# (installed when missing, as root). Changes nothing; prints each difference and exits
# non-zero when any file differs. To apply the style: clang-format-14 -i FILE...
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

CLANG_FORMAT=""
for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" --version | grep -q 'version 14\.'; then
        CLANG_FORMAT="$candidate"
        break
    fi
done
if [ -z "$CLANG_FORMAT" ]; then
    source "$ROOT/scripts/apt.sh"
    apt_install lint_cpp "the C++ style check" clang-format-14
    CLANG_FORMAT=clang-format-14
fi

cd "$ROOT"
mapfile -t FILES < <(find common strategy installer odds tests/native -type f \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null | sort)
if [ "${#FILES[@]}" -eq 0 ]; then
    echo "lint_cpp: no C++ files found" >&2
    exit 1
fi
if "$CLANG_FORMAT" --dry-run -Werror --style=file "${FILES[@]}"; then
    echo "lint_cpp: ${#FILES[@]} files match .clang-format"
else
    echo "lint_cpp: files differ from .clang-format (clang-format-14 -i FILE... applies it)" >&2
    exit 1
fi
