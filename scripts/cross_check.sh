#!/usr/bin/env bash
# Compiles every C++ source for Windows (x86_64, with Debian's mingw-w64 g++), without
# linking, to catch what our Linux build cannot show: 32-bit `long`, 16-bit `wchar_t`,
# the Windows C runtime's headers. The interpreter's headers are this machine's, with
# their configuration adjusted to those sizes. Installs the compiler when it is missing
# (as root, via apt-get); fails on any warning. Expects $PY (scripts/setup.sh) or finds it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PY:-$ROOT/.venv/bin/python}"
CXX=x86_64-w64-mingw32-g++-posix
if ! command -v "$CXX" >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "cross check skipped: $CXX is missing (Debian: apt-get install g++-mingw-w64-x86-64-posix)" >&2
        exit 0
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq g++-mingw-w64-x86-64-posix >/dev/null
fi
INCLUDE="$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
# A copy of the headers (Python.h includes "pyconfig.h" from its own folder).
OVERLAY="$ROOT/build/cross/include"
rm -rf "$OVERLAY" && mkdir -p "$(dirname "$OVERLAY")" && cp -r "$INCLUDE" "$OVERLAY"
mv "$OVERLAY/pyconfig.h" "$OVERLAY/pyconfig-posix.h"
cat > "$OVERLAY/pyconfig.h" <<CONFIG
/* The interpreter's configuration, with the sizes of a Windows x64 build. */
#include "pyconfig-posix.h"
#undef SIZEOF_LONG
#define SIZEOF_LONG 4
#undef SIZEOF_WCHAR_T
#define SIZEOF_WCHAR_T 2
#undef HAVE_SYS_SELECT_H
#undef HAVE_SYS_STAT_H
#undef HAVE_SYS_TIME_H
#undef HAVE_SYS_WAIT_H
#undef HAVE_UNISTD_H
#undef HAVE_DLFCN_H
#undef HAVE_SYS_RESOURCE_H
#undef HAVE_SYS_TIMES_H
#undef HAVE_SYS_UIO_H
#undef HAVE_TERMIOS_H
#undef HAVE_SYS_IOCTL_H
#undef HAVE_SYS_FILE_H
#undef HAVE_LANGINFO_H
#undef HAVE_UTIME_H
#undef HAVE_SIGNAL_H
CONFIG
status=0
for source in common/*.cpp strategy/*.cpp strategy/analysis/*.cpp strategy/live/*.cpp installer/*.cpp odds/*.cpp; do
    "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I "$OVERLAY" \
        -DTARVOLEN_FROM_ADDR='"support@tarvolen.example"' "$ROOT/$source" || status=1
done
[ "$status" -eq 0 ] && echo "cross check (Windows x64, mingw-w64): all sources compile without warnings"
exit "$status"
