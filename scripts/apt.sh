# Debian's packages for the scripts that need them (sourced). Every apt-get of the
# scripts goes through apt_install, which waits for the package lock that another
# apt-get (or an unattended upgrade) holds instead of failing at once, and says in a
# sentence what it was installing, for what, and why it failed.
#
# apt-get waits for the package lock itself (-o DPkg::Lock::Timeout); `apt-get update`
# does not wait for the lock of the package lists, nor the download for the archives'
# lock, so a step refused for a lock is tried again until the same 10 minutes are up.
APT_LOCK_WAIT=600
APT_LOCK_PAUSE=1

# Runs one apt-get step quietly into the log file $1, again while a lock is held.
apt_step() {
    local log="$1"; shift
    local deadline=$((SECONDS + APT_LOCK_WAIT))
    while ! apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" "$@" >"$log" 2>&1; do
        if ! grep -q "^E: Could not get lock" "$log" || [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
        sleep "$APT_LOCK_PAUSE"
    done
}

# apt_install WHO FOR PACKAGE...: installs the packages (as root), or prints apt's
# output and then one sentence, "WHO: could not install PACKAGES for FOR: ...", on
# stderr and returns 1. WHO is the script's name, FOR what the packages are for.
apt_install() {
    local who="$1" purpose="$2"; shift 2
    local failed="$who: could not install $* for $purpose"
    if [ "$(id -u)" -ne 0 ]; then
        echo "$failed: only root may install packages (install them as root, then run this again)" >&2
        return 1
    fi
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "$failed: this system has no apt-get (install them with its own package manager)" >&2
        return 1
    fi
    echo "$who: installing Debian's $* for $purpose" >&2
    local log step
    log="$(mktemp)"
    for step in update install; do
        local args=(-qq update)
        [ "$step" = install ] && args=(-qq install -y "$@")
        if ! DEBIAN_FRONTEND=noninteractive apt_step "$log" "${args[@]}"; then
            cat "$log" >&2
            local why
            why="$(grep -m1 '^E: ' "$log" | sed 's/^E: //; s/[.]$//')"
            [ "$step" = update ] && why="the package lists could not be updated (${why:-apt-get update failed})"
            echo "$failed: ${why:-apt-get install failed}" >&2
            rm -f "$log"
            return 1
        fi
    done
    rm -f "$log"
}
