#!/usr/bin/env bash
# Installs the system's Chromium for the browser test when it is missing (Debian's
# package; Playwright drives it through its executable path, it downloads nothing).
set -euo pipefail
if command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1; then exit 0; fi
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "Chromium is missing: install it (Debian: apt-get install chromium) for the browser test" >&2
    exit 0
fi
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
apt_install browser "the browser test" chromium
