// The lock that keeps two install runs on one folder apart. The host is started
// many times a day, sometimes twice at once: without it, two runs could both find a
// snippet missing and both insert it. The lock is the system's own lock on a lock
// file in the folder (flock on POSIX, a byte-range lock on Windows), so a process
// that dies releases it with its descriptor.
#include "insertion.hpp"
#include "os_calls.hpp"

namespace tv::installer {

namespace {

// The bounded wait for a run in another process: 200 tries, 0.05 s apart.
constexpr int lock_tries = 200;
constexpr double lock_pause = 0.05;

// The platform's lock module: `fcntl` on POSIX, `msvcrt` on Windows.
PyObject* lock_module() {
    static PyObject* module = nullptr;
    if (module == nullptr) {
        Ref found = Ref::consuming_maybe(PyImport_ImportModule("fcntl"));
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyErrOccurred{};
            PyErr_Clear();
            found = Ref::consuming(PyImport_ImportModule("msvcrt"));
        }
        module = immortal(std::move(found));
    }
    return module;
}

bool posix() { return PyObject_HasAttr(lock_module(), TV_NAME("flock")); }

// One try at the lock, without waiting: false while another process holds it.
bool try_lock(PyObject* fd) {
    PyObject* module = lock_module();
    try {
        if (posix()) {
            long how = PyLong_AsLong(getattr(module, TV_NAME("LOCK_EX")).get()) |
                       PyLong_AsLong(getattr(module, TV_NAME("LOCK_NB")).get());
            call(getattr(module, TV_NAME("flock")), fd, new_int(how));
        } else {
            call(getattr(module, TV_NAME("locking")), fd, getattr(module, TV_NAME("LK_NBLCK")), new_int(1));
        }
        return true;
    } catch (const PyErrOccurred&) {
        // Busy: EWOULDBLOCK from flock, EACCES or EDEADLOCK from the byte-range lock.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
        return false;
    }
}

}  // namespace

// A lock file that cannot be made (a missing or read-only folder) leaves the run
// to go on without the lock: its insertions then report what is wrong themselves.
InstallLock::InstallLock(PyObject* folder) {
    unless_error([&] {
        Ref path = call(os_path_fn(TV_NAME("join")), folder, new_str(".Add_strategy_Tarvolen.lock"));
        const long flags = os_flag("O_RDWR") | os_flag("O_CREAT");
        file_ = call(os_fn(TV_NAME("open")), path, new_int(flags), new_int(0666));
    });
    if (!file_) {
        may_install_ = true;
        return;
    }
    for (int attempt = 1; attempt <= lock_tries; ++attempt) {
        if (try_lock(file_.get())) {
            locked_ = may_install_ = true;
            return;
        }
        pause(lock_pause);
    }
    PyErr_Format(PyExc_TimeoutError,
                 "another install run has held %R for %d seconds; the files were left as they are", folder,
                 static_cast<int>(lock_tries * lock_pause));
    print_error();
}

InstallLock::~InstallLock() {
    if (!file_) return;
    keeping_error([&] {
        if (locked_ && !posix()) {
            call(os_fn(TV_NAME("lseek")), file_, new_int(0), new_int(0));
            PyObject* module = lock_module();
            call(getattr(module, TV_NAME("locking")), file_, getattr(module, TV_NAME("LK_UNLCK")), new_int(1));
        }
    });
    keeping_error([&] { call(os_fn(TV_NAME("close")), file_); });  // closing releases a flock
}

}  // namespace tv::installer
