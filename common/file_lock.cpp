#include "file_lock.hpp"

#include "os_calls.hpp"

namespace tv {

namespace {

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
        // Any other failure of flock means no lock is to be had on this file.
        if (!PyErr_ExceptionMatches(posix() ? PyExc_BlockingIOError : PyExc_OSError)) throw;
        PyErr_Clear();
        return false;
    }
}

}  // namespace

FileLock::FileLock(PyObject* path, double wait_seconds) {
    // O_NOFOLLOW: a link in the lock file's place must not make a file elsewhere.
    const long flags = os_flag("O_RDWR") | os_flag("O_CREAT") | os_flag("O_NOFOLLOW") | os_flag("O_NONBLOCK");
    unless_error([&] { file_ = call(os_fn(TV_NAME("open")), path, new_int(flags), new_int(0666)); });
    if (!file_) return;
    for (double waited = 0;; waited += lock_pause) {
        bool locked = false;
        // A descriptor that takes no lock at all (a FIFO, a device) is as good as none.
        if (!unless_error([&] { locked = try_lock(file_.get()); })) return;
        if (locked) {
            state_ = State::held;
            return;
        }
        if (waited >= wait_seconds) {
            state_ = State::busy;
            return;
        }
        pause(lock_pause);
    }
}

FileLock::~FileLock() {
    if (!file_) return;
    keeping_error([&] {
        if (state_ == State::held && !posix()) {
            call(os_fn(TV_NAME("lseek")), file_, new_int(0), new_int(0));
            PyObject* module = lock_module();
            call(getattr(module, TV_NAME("locking")), file_, getattr(module, TV_NAME("LK_UNLCK")), new_int(1));
        }
    });
    keeping_error([&] { call(os_fn(TV_NAME("close")), file_); });  // closing releases a flock
}

}  // namespace tv
