# Finds CPython 3.12 (the host's interpreter version): $TARVOLEN_PYTHON if set, else
# pyenv's, else one on the PATH. Sourced by setup.sh and lock.sh.
find_python312() {
    local candidate
    if [ -n "${TARVOLEN_PYTHON:-}" ]; then echo "$TARVOLEN_PYTHON"; return; fi
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.12.*/bin/python3.12; do
            [ -x "$candidate" ] && { echo "$candidate"; return; }
        done
    fi
    for candidate in python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
            command -v "$candidate"; return
        fi
    done
    echo "CPython 3.12 not found; set TARVOLEN_PYTHON to its interpreter" >&2
    return 1
}
