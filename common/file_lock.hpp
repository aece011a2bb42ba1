// An exclusive lock between processes on a lock file: the system's own lock (flock
// on POSIX, a byte-range lock on Windows), so a process that dies releases it with
// its descriptor. Held from construction to destruction.
#pragma once

#include "py.hpp"

namespace tv {

class FileLock {
public:
    enum class State {
        held,         // ours until destruction
        busy,         // another process kept it for the whole wait
        unavailable,  // no lock file to be had: a missing or read-only folder, or a
                      // link, a folder or a special file where the lock file belongs
    };
    // Tries for up to `wait_seconds`, pausing between tries (Ctrl-C answers).
    FileLock(PyObject* path, double wait_seconds);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    State state() const { return state_; }

private:
    Ref file_;  // the lock file's descriptor
    State state_ = State::unavailable;
};

}  // namespace tv
