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
bool busy_error() {
    return PyErr_ExceptionMatches(lock_module().posix ? PyExc_BlockingIOError : PyExc_OSError);
}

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

// Refuses anything but a regular file in the lock file's place (a FIFO or a device
// takes no lock), judged on the opened descriptor.
void require_regular(PyObject* fd, PyObject* path) {
    Ref status = call(os_fn(TV_NAME("fstat")), fd);
    const long mode = PyLong_AsLong(getattr(status.get(), TV_NAME("st_mode")).get());
    if (mode == -1 && PyErr_Occurred()) throw PyErrOccurred{};
    constexpr long file_type = 0170000, regular = 0100000;
    if ((mode & file_type) != regular) {
        PyErr_Format(PyExc_OSError, "%R is not a regular file; remove it", path);
        throw PyErrOccurred{};
    }
}

// The pending error, restated as an OSError that names the lock and what it guards.
[[noreturn]] void no_lock(PyObject* path, PyObject* folder) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrOccurred{};  // Ctrl-C passes on
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_OSError, "no lock on %R could be had (lock file %R): %S", folder, path, cause);
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, cause);  // steals `cause`
    PyErr_SetRaisedException(raised);
    throw PyErrOccurred{};
}

}  // namespace

Ref FolderLock::lock_path(PyObject* folder, const char* job) {
    Ref tempfile = Ref::consuming(PyImport_ImportModule("tempfile"));
    Ref temp = call(getattr(tempfile.get(), TV_NAME("gettempdir")));
    Ref real = call(os_path_fn(TV_NAME("normcase")), call(os_path_fn(TV_NAME("realpath")), folder));
    Ref text = call(os_fn(TV_NAME("fsencode")), real);
    Ref hashlib = Ref::consuming(PyImport_ImportModule("hashlib"));
    Ref digest = Ref::consuming(
        PyObject_CallMethodNoArgs(call(getattr(hashlib.get(), TV_NAME("sha256")), text).get(), TV_NAME("hexdigest")));
    Ref name = Ref::consuming(PyUnicode_FromFormat("tarvolen-%s-%.32U.lock", job, digest.get()));
    return call(os_path_fn(TV_NAME("join")), temp, name);
}

FolderLock::FolderLock(PyObject* folder, const char* job, double wait_seconds) {
    Ref path = lock_path(folder, job);
    // O_NOFOLLOW: a link in the lock file's place must not make a file elsewhere.
    // Read-only is enough for both locks, and lets a second user of the machine lock
    // a file the first one made.
    const long flags = os_flag("O_RDONLY") | os_flag("O_CREAT") | os_flag("O_NOFOLLOW") | os_flag("O_NONBLOCK") |
                       os_flag("O_BINARY");
    try {
        file_ = call(os_fn(TV_NAME("open")), path, new_int(flags), new_int(0666));
    } catch (const PyErrOccurred&) {
        no_lock(path.get(), folder);
    }
    for (double waited = 0;; waited += lock_pause) {
        bool locked = false;
        try {
            if (waited == 0) require_regular(file_.get(), path.get());
            locked = try_lock(file_.get());
        } catch (const PyErrOccurred&) {
            keeping_error([&] { call(os_fn(TV_NAME("close")), file_); });
            file_ = Ref{};
            no_lock(path.get(), folder);
        }
        if (locked) {
            state_ = State::held;
            return;
        }
        if (waited >= wait_seconds) return;  // busy
        pause(lock_pause);
    }
}

FolderLock::~FolderLock() {
    if (!file_) return;
    keeping_error([&] {
        if (state_ == State::held && !lock_module().posix) {
            const LockModule& lock = lock_module();
            call(os_fn(TV_NAME("lseek")), file_, new_int(0), new_int(0));  // the locked byte
            call(getattr(lock.module, TV_NAME("locking")), file_, getattr(lock.module, TV_NAME("LK_UNLCK")), new_int(1));
        }
    });
    keeping_error([&] { call(os_fn(TV_NAME("close")), file_); });  // closing releases a flock
}

}  // namespace tv
