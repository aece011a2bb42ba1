// The host page's settings file: read it whole, pick out the three settings, and
// take them out of the file for the session.
#include <cerrno>

#include "../../common/file_lock.hpp"
#include "../../common/os_calls.hpp"
#include "../entry.hpp"
#include "../host_contract.hpp"
#include "../namespace.hpp"
#include "session.hpp"

namespace tv {

namespace {
bool empty(PyObject* status) { return compare(getattr(status, name::st_size).get(), constant::small_int[0], Py_EQ); }
}  // namespace

// An empty file means no settings are waiting; anything else must be one JSON
// document, decoded by the standard `json.load`. The file is closed on every path.
// The size is asked again of the opened file: a session that empties the file
// between the two steps leaves no settings waiting, not a decoding error.
Ref read_data_from_file(PyObject* file_path) {
    if (empty(call(ns::attribute(name::os, name::stat), file_path).get())) return Ref::owning(Py_None);

    Ref file = call(builtins::open, file_path, new_str("r"));
    bool opened_empty = false;
    try {
        Ref fd = Ref::consuming(PyObject_CallMethodNoArgs(file.get(), TV_NAME("fileno")));
        opened_empty = empty(call(ns::attribute(name::os, TV_NAME("fstat")), fd).get());
    } catch (const PyErrOccurred&) {
        closing(file.get(), nullptr);  // closes the file and raises the error
    }
    if (opened_empty) return closing(file.get(), Ref::owning(Py_None).release());
    Ref load = ns::attribute(name::json, name::load);
    return closing(file.get(), PyObject_CallOneArg(load.get(), file.get()));
}

// (option, wait, mode), exactly as decoded; each lookup is the dictionary's `get`.
Ref process_data(PyObject* data) {
    Ref get = getattr(data, name::get);
    Ref option = call(get, new_str(host_contract::kKeyOption));
    Ref wait = call(get, new_str(host_contract::kKeyWait));
    Ref mode = call(get, new_str(host_contract::kKeyMode));
    return Ref::consuming(PyTuple_Pack(3, option.get(), wait.get(), mode.get()));
}

namespace live {

namespace {

// How long a step on the settings file may be retried while Windows refuses it
// because another program has the file open or is replacing it (the page's save
// renames its new file over the old one): 50 tries, 0.02 s apart. POSIX never
// refuses for that reason, so a refusal there is final at once.
#ifdef _WIN32
constexpr int refused_tries = 50;
#else
constexpr int refused_tries = 1;
#endif
constexpr double refused_pause = 0.02;

Ref os_function(PyObject* function) { return ns::attribute(name::os, function); }

Ref join(PyObject* a, PyObject* b) {
    Ref fn = getattr(ns::attribute(name::os, name::path).get(), name::join);
    return call(fn, a, b);
}

template <class Step>
auto retrying_refused(Step&& step) -> decltype(step()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return step();
        } catch (const PyErrOccurred&) {
            // The last try reports the system's error.
            if (attempt == refused_tries || !PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
            PyErr_Clear();
        }
        ns::sleep(refused_pause);
    }
}

// How long a session waits for another session's claim on the same folder.
constexpr double claim_wait = 10.0;

// The lock that keeps the claims of sessions on one settings folder apart, for a
// scope (the page does not take it: it only ever saves whole files). It leaves no
// file in the settings folder (see FolderLock); one that cannot be had raises.
class ClaimLock {
public:
    explicit ClaimLock(PyObject* folder) : lock_(folder, "settings", claim_wait) {
        if (lock_.state() == FolderLock::State::busy) {
            PyErr_Format(PyExc_TimeoutError, "another session has held the settings in %R for %d seconds", folder,
                         static_cast<int>(claim_wait));
            throw PyErrOccurred{};
        }
    }

private:
    FolderLock lock_;
};

// True when the pending OSError says that this session may not write the file: no
// write permission (on Windows also the read-only attribute), or a file system
// mounted read-only.
bool may_not_write(PyObject* error) {
    if (PyErr_GivenExceptionMatches(error, PyExc_PermissionError)) return true;
    Ref code = getattr(error, TV_NAME("errno"));
    return PyLong_Check(code.get()) && PyLong_AsLong(code.get()) == EROFS;
}

// The pending error of opening the settings file for writing, restated as one
// sentence that names the file, the system's error its cause: PermissionError when
// the session may not write it, OSError for any other reason. Nothing was changed.
[[noreturn]] void cannot_empty(PyObject* file_path) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw PyErrOccurred{};  // Ctrl-C passes on
    Ref cause = Ref::consuming(PyErr_GetRaisedException());
    Ref strerror = getattr(cause.get(), TV_NAME("strerror"));
    Ref why = truth(strerror.get()) ? strerror.copy() : Ref::consuming(PyObject_Str(cause.get()));
    PyErr_Format(may_not_write(cause.get()) ? PyExc_PermissionError : PyExc_OSError,
                 "the settings file %R cannot be emptied for the session (%S), so its settings stay in it "
                 "unplayed: make the file writable and start again",
                 file_path, why.get());
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, cause.release());  // steals the reference
    PyErr_SetRaisedException(raised);
    throw PyErrOccurred{};
}

// The settings file opened for reading and writing, through any link to it (the
// file the link names is the one emptied), neither made nor truncated by the
// open; an empty Ref when it is gone (the page removed it: the session reads
// again). On Windows a refusal while the page's save replaces the file is retried.
Ref open_for_emptying(PyObject* file_path) {
    Ref file;
    try {
        unless_error(PyExc_FileNotFoundError,
                     [&] { file = retrying_refused([&] { return call(builtins::open, file_path, new_str("r+")); }); });
    } catch (const PyErrOccurred&) {
        cannot_empty(file_path);
    }
    return file;
}

// True when the opened file still holds what the session read (a file that does not
// decode holds something else).
bool holds_what_was_read(PyObject* file, PyObject* data) {
    Ref held;
    unless_error(PyExc_Exception, [&] { held = call(ns::attribute(name::json, name::load), file); });
    return held && compare(held.get(), data, Py_EQ);
}

// Truncates the opened file to 0 bytes through its own descriptor, if it still
// holds what was read; true when it did.
bool empty_if_unchanged(PyObject* file, PyObject* file_path, PyObject* data) {
    Ref fd = Ref::consuming(PyObject_CallMethodNoArgs(file, TV_NAME("fileno")));
    require_regular(fd.get(), file_path);
    if (!holds_what_was_read(file, data)) return false;
    call(os_function(TV_NAME("ftruncate")), fd, constant::small_int[0]);
    return true;
}

// Takes the settings out of the file, so that a save landing at any moment is
// either the one this session plays or stays in the file for the next session.
// Under the claim lock the file is opened (not replaced: its links, mode and owner
// stay as they are), its content compared with what was read, and only if it is
// the same is it truncated to 0 bytes through that same descriptor. A save that the
// page makes meanwhile replaces the file with a new one (the page renames a whole
// file over it), which keeps that save; one that landed before the open, or a
// file another session emptied first, compares as different. (On Windows the
// page's rename is refused while the file is open here: its save lands after.)
// False when nothing was taken: the session reads again. A session killed at any
// step leaves the file either as it was or empty, and the system releases its lock.
bool claim_settings(PyObject* folder, PyObject* file_path, PyObject* data) {
    ClaimLock lock(folder);
    Ref file = open_for_emptying(file_path);
    if (!file) return false;
    bool emptied = false;
    try {
        emptied = empty_if_unchanged(file.get(), file_path, data);
    } catch (const PyErrOccurred&) {
        closing(file.get(), nullptr);  // closes the file and raises the error
    }
    closing(file.get(), Ref::owning(Py_None).release());
    return emptied;
}

// scan_times from the file's "wait": blank values mean no scan, anything else goes
// through the interpreter's integer conversion (ValueError for "abc" or "2.5").
Ref scan_times_from_wait(PyObject* wait) {
    Ref space = new_str(" ");
    Ref empty = new_str("");
    for (PyObject* blank : {Py_False, space.get(), empty.get(), Py_None}) {
        if (compare(wait, blank, Py_EQ)) return Ref::owning(constant::small_int[0]);
    }
    return Ref::consuming(PyNumber_Long(wait));
}

}  // namespace

// The settings are taken out of the file only once they are understood (an option
// other than "Dozens" or "Columns", or a "wait" that does not convert, raises and
// leaves the file as it was). A file that is empty when first read is not emptied
// again: the settings the page writes into it while the session waits stay there.
Ref settings_from_file() {
    Ref appdata = call(os_function(name::getenv), new_str("APPDATA"));
    Ref user_data_path = join(appdata.get(), new_str(host_contract::kSettingsFolder).get());
    {
        Ref makedirs = os_function(name::makedirs);
        Ref kwnames = Ref::consuming(PyTuple_Pack(1, name::exist_ok));
        PyObject* argv[] = {nullptr, user_data_path.get(), Py_True};
        Ref made = Ref::consuming(
            PyObject_Vectorcall(makedirs.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
    }
    Ref file_path = join(user_data_path.get(), new_str(host_contract::kSettingsFile).get());
    // Each read is made under the claim lock, so that another session's emptying of
    // the file never lands between the read's look at its size and its decoding.
    auto read = [&] {
        ClaimLock lock(user_data_path.get());
        return retrying_refused([&] { return call(ns::lookup(name::read_data_from_file), file_path); });
    };

    for (;;) {
        Ref data = read();
        const bool waited = data.get() == Py_None;
        while (compare(data.get(), Py_None, Py_EQ)) {
            ns::sleep(wait_pause);
            data = read();
        }
        Ref items = call(ns::lookup(name::process_data), data);
        std::vector<Ref> settings = unpack(items.get(), 3);  // option, wait, mode
        option_is_dozens(settings[0].get());
        Ref scan_times = scan_times_from_wait(settings[1].get());
        if (waited || claim_settings(user_data_path.get(), file_path.get(), data.get())) {
            return list_of({settings[0].get(), scan_times.get(), settings[2].get()});
        }
        // Another session took these settings first, or the page saved anew: read
        // what the file holds now.
    }
}

}  // namespace live
}  // namespace tv
