// An exclusive lock between processes over one folder of the host's, for one job
// ("install", "settings"). It leaves no file in that folder: its lock file lives in
// the system's temporary folder, named after the identity of the folder it guards
// (device and file number), so every spelling of the same folder shares one lock.
// The lock itself is the system's own (flock on POSIX, a byte-range lock on
// Windows), so a process that dies releases it with its descriptor. Held from
// construction to destruction. Processes share the lock when they share the
// temporary folder (TMPDIR, TEMP): the host's processes of one user do.
#pragma once

#include "py.hpp"

namespace tv {

class FolderLock {
public:
    enum class State {
        held,  // ours until destruction
        busy,  // another process kept it for the whole wait
    };
    // Tries for up to `wait_seconds`, pausing between tries (Ctrl-C answers). A lock
    // that cannot be had at all (no temporary folder to write in, or a link, a folder
    // or a special file where the lock file belongs) raises OSError saying so: the
    // job never runs unlocked.
    FolderLock(PyObject* folder, const char* job, double wait_seconds);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    State state() const { return state_; }

    // The lock file's path for `folder` and `job` (the tests look at it).
    static Ref lock_path(PyObject* folder, const char* job);

private:
    Ref file_;  // the lock file's descriptor
    State state_ = State::busy;
};

}  // namespace tv
