#include "file_lock.hpp"

#include "os_calls.hpp"

namespace tv {

namespace {

constexpr double lock_pause = 0.05;

// The platform's lock module: `fcntl` on POSIX, `msvcrt` on Windows; and which of
// the two it is, decided once (asking later, while a failed try's error is pending,
// would lose that error: `msvcrt` has no `flock`, and the failed look-up clears it).
struct LockModule {
    PyObject* module;
    bool posix;
};

const LockModule& lock_module() {
    static LockModule found = [] {
        Ref fcntl = Ref::consuming_maybe(PyImport_ImportModule("fcntl"));
        if (fcntl) return LockModule{immortal(std::move(fcntl)), true};
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyErrOccurred{};
        PyErr_Clear();
        return LockModule{immortal(Ref::consuming(PyImport_ImportModule("msvcrt"))), false};
    }();
    return found;
}

// True when the pending error says that another process holds the lock:
// EWOULDBLOCK from flock (BlockingIOError); from the byte-range lock any OSError
// (EACCES or EDEADLOCK on Windows; Wine's C runtime leaves errno 0), since it fails
// for nothing else on a descriptor we opened (a wait that never ends is reported as
// busy). Any other failure of flock means this file takes no lock.
bool busy_error() { return PyErr_ExceptionMatches(lock_module().posix ? PyExc_BlockingIOError : PyExc_OSError); }

// One try at the lock, without waiting: false while another process holds it.
bool try_lock(PyObject* fd) {
    const LockModule& lock = lock_module();
    try {
        if (lock.posix) {
            long how = PyLong_AsLong(getattr(lock.module, TV_NAME("LOCK_EX")).get()) |
                       PyLong_AsLong(getattr(lock.module, TV_NAME("LOCK_NB")).get());
            call(getattr(lock.module, TV_NAME("flock")), fd, new_int(how));
        } else {
            // The first byte; the descriptor stands at offset 0, where it was opened.
            call(getattr(lock.module, TV_NAME("locking")), fd, getattr(lock.module, TV_NAME("LK_NBLCK")), new_int(1));
        }
        return true;
    } catch (const PyErrOccurred&) {
        if (!busy_error()) throw;
        PyErr_Clear();
        return false;
    }
}

// What went wrong, in words: the system's own for an OSError of a call (its
// strerror, without the number and the path said already), else the error's text.
Ref why(PyObject* error) {
    if (PyErr_GivenExceptionMatches(error, PyExc_OSError)) {
        Ref strerror = Ref::consuming_maybe(PyObject_GetAttrString(error, "strerror"));
        if (strerror && PyUnicode_Check(strerror.get()) && PyUnicode_GetLength(strerror.get()) > 0) return strerror;
        PyErr_Clear();
    }
    Ref text = Ref::consuming_maybe(PyObject_Str(error));
    if (text && PyUnicode_GetLength(text.get()) > 0) return text;
    PyErr_Clear();
    return Ref::consuming(PyUnicode_FromString(Py_TYPE(error)->tp_name));
}

// The pending error, restated as one OSError that names the lock and what it guards.
[[noreturn]] void no_lock(PyObject* path, PyObject* folder) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrOccurred{};  // Ctrl-C passes on
    PyObject* cause = PyErr_GetRaisedException();
    Ref reason = why(cause);
    if (path != nullptr) {
        PyErr_Format(PyExc_OSError, "no lock on %R could be had (lock file %R): %S", folder, path, reason.get());
    } else {
        PyErr_Format(PyExc_OSError, "no lock on %R could be had: %S", folder, reason.get());
    }
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, cause);  // steals `cause`
    PyErr_SetRaisedException(raised);
    throw PyErrOccurred{};
}

Ref file_status(PyObject* path_or_fd, PyObject* function) { return call(os_fn(function), path_or_fd); }

// The identity of a file or folder: its device and file number (on Windows the
// volume serial and file id), or an empty Ref where the system gives no number.
Ref identity(PyObject* status) {
    Ref ino = getattr(status, TV_NAME("st_ino"));
    if (!truth(ino.get())) return Ref{};
    return Ref::consuming(PyUnicode_FromFormat("%S-%S", getattr(status, TV_NAME("st_dev")).get(), ino.get()));
}

bool same_identity(PyObject* a_status, PyObject* b_status) {
    Ref a = identity(a_status), b = identity(b_status);
    return a && b && compare(a.get(), b.get(), Py_EQ);
}

// The folder's key: its identity, so that every spelling of it (a link, another
// letter case, a \\?\ prefix) shares one lock; where the folder cannot be asked (it
// is missing) its real path, case-folded where the system folds case.
Ref folder_key(PyObject* folder) {
    Ref status;
    unless_error(PyExc_OSError, [&] { status = file_status(folder, TV_NAME("stat")); });
    if (status) {
        if (Ref key = identity(status.get())) return key;
    }
    return call(os_path_fn(TV_NAME("normcase")), call(os_path_fn(TV_NAME("realpath")), folder));
}

// The system's temporary folder, unless it is the guarded folder itself (where
// Python falls back to the current folder when no other is usable).
Ref temporary_folder(PyObject* folder) {
    Ref tempfile = Ref::consuming(PyImport_ImportModule("tempfile"));
    Ref temp = call(getattr(tempfile.get(), TV_NAME("gettempdir")));
    Ref folder_status, temp_status;
    unless_error(PyExc_OSError, [&] {
        folder_status = file_status(folder, TV_NAME("stat"));
        temp_status = file_status(temp.get(), TV_NAME("stat"));
    });
    if (folder_status && temp_status && same_identity(folder_status.get(), temp_status.get())) {
        PyErr_Format(PyExc_OSError, "the only temporary folder to be had is %R, the folder itself", temp.get());
        throw PyErrOccurred{};
    }
    return temp;
}

// True when a folder stands at `path` (a pending error is kept as it is).
bool is_folder(PyObject* path) {
    PyObject* pending = PyErr_GetRaisedException();
    bool folder = false;
    try {
        Ref status = file_status(path, TV_NAME("lstat"));
        const long mode = PyLong_AsLong(getattr(status.get(), TV_NAME("st_mode")).get());
        constexpr long file_type = 0170000, directory = 0040000;
        folder = (mode & file_type) == directory;
    } catch (const PyErrOccurred&) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return folder;
}

// Opens the lock file, making it when missing. An existing file is opened as it is
// (some systems refuse O_CREAT on another user's file in a shared folder); a new one
// is made exclusively and given mode 0666, so that other users of the machine can
// lock it too. O_NOFOLLOW: a link in its place must not make a file elsewhere. An
// empty Ref while Windows refuses the open because another program holds the file
// without sharing it (`may_wait`); then it is tried again. A folder in its place
// is refused at once, on Windows too (where opening a folder is refused as if it
// were held), in the words POSIX gets for it.
Ref open_lock_file(PyObject* path, bool may_wait) {
    const bool posix = lock_module().posix;  // asked now: a failed open leaves its error pending
    const long flags = os_flag("O_RDONLY") | os_flag("O_NOFOLLOW") | os_flag("O_NONBLOCK") | os_flag("O_BINARY");
    Ref open = os_fn(TV_NAME("open"));
    for (int attempt = 0;; ++attempt) {
        try {
            try {
                return call(open, path, new_int(flags));
            } catch (const PyErrOccurred&) {
                if (attempt > 20 || !PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
                PyErr_Clear();
            }
            Ref fd;
            try {
                fd = call(open, path, new_int(flags | os_flag("O_CREAT") | os_flag("O_EXCL")), new_int(0666));
            } catch (const PyErrOccurred&) {
                // Made by another process in between: open that one.
                if (attempt > 20 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
                PyErr_Clear();
                continue;
            }
            if (PyObject_HasAttr(os_module(), TV_NAME("fchmod"))) {
                unless_error(PyExc_OSError, [&] { call(os_fn(TV_NAME("fchmod")), fd, new_int(0666)); });
            }
            return fd;
        } catch (const PyErrOccurred&) {
            if (posix || !PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
            if (is_folder(path)) {
                PyErr_Clear();
                PyErr_Format(PyExc_OSError, "%R is not a regular file", path);
                throw PyErrOccurred{};
            }
            if (!may_wait) throw;
            PyErr_Clear();
            return Ref{};
        }
    }
}

// True when the locked descriptor is still the file under the lock file's name: one
// removed (or replaced) between the open and the lock guards nothing.
bool still_in_place(PyObject* fd, PyObject* path) {
    Ref named;
    unless_error(PyExc_FileNotFoundError, [&] {
        PyObject* argv[] = {nullptr, path, Py_False};
        Ref kwnames = Ref::consuming(PyTuple_Pack(1, TV_NAME("follow_symlinks")));
        Ref stat = os_fn(TV_NAME("stat"));
        named = Ref::consuming(
            PyObject_Vectorcall(stat.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
    });
    return named && same_identity(file_status(fd, TV_NAME("fstat")).get(), named.get());
}

void release(PyObject* fd, bool held) {
    keeping_error([&] {
        if (held && !lock_module().posix) {
            const LockModule& lock = lock_module();
            call(os_fn(TV_NAME("lseek")), fd, new_int(0), new_int(0));  // the locked byte
            call(getattr(lock.module, TV_NAME("locking")), fd, getattr(lock.module, TV_NAME("LK_UNLCK")), new_int(1));
        }
    });
    keeping_error([&] { call(os_fn(TV_NAME("close")), fd); });  // closing releases a flock
}

}  // namespace

Ref FolderLock::lock_path(PyObject* folder, const char* job) {
    Ref temp = temporary_folder(folder);
    Ref text = call(os_fn(TV_NAME("fsencode")), folder_key(folder));
    Ref hashlib = Ref::consuming(PyImport_ImportModule("hashlib"));
    Ref digest = Ref::consuming(
        PyObject_CallMethodNoArgs(call(getattr(hashlib.get(), TV_NAME("sha256")), text).get(), TV_NAME("hexdigest")));
    Ref name = Ref::consuming(PyUnicode_FromFormat("tarvolen-%s-%.32U.lock", job, digest.get()));
    return call(os_path_fn(TV_NAME("join")), temp, name);
}

FolderLock::FolderLock(PyObject* folder, const char* job, double wait_seconds) {
    Ref path;
    try {
        path = lock_path(folder, job);
    } catch (const PyErrOccurred&) {
        no_lock(nullptr, folder);
    }
    for (double waited = 0;; waited += lock_pause) {
        const bool last_try = waited >= wait_seconds;
        try {
            if (!file_) {
                file_ = open_lock_file(path.get(), !last_try);
                if (file_) require_regular(file_.get(), path.get());
            }
            if (file_ && try_lock(file_.get())) {
                if (still_in_place(file_.get(), path.get())) {
                    state_ = State::held;
                    // POSIX: a lock file in use never looks old to a cleaner of the folder.
                    if (lock_module().posix) unless_error(PyExc_OSError, [&] { call(os_fn(TV_NAME("utime")), file_); });
                    return;
                }
                release(file_.get(), true);  // lock the file that has the name now
                file_ = Ref{};
                continue;
            }
        } catch (const PyErrOccurred&) {
            if (file_) release(file_.get(), false);
            file_ = Ref{};
            no_lock(path.get(), folder);
        }
        if (last_try) return;  // busy
        pause(lock_pause);
    }
}

FolderLock::~FolderLock() {
    if (file_) release(file_.get(), state_ == State::held);
}

}  // namespace tv
