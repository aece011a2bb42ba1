// The host page's settings file: read it whole, pick out the three settings, and
// take them out of the file for the session.
#include "../../common/file_lock.hpp"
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
// because another program has the file open or is replacing it (a rename, an open
// for reading, making the empty file): 50 tries, 0.02 s apart. POSIX never refuses
// for that reason; a lasting refusal is reported after the last try there too.
constexpr int refused_tries = 50;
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

void rename_retrying(PyObject* from, PyObject* to) {
    Ref rename = os_function(TV_NAME("rename"));
    retrying_refused([&] { call(rename, from, to); });
}

// An empty settings file, made only where none exists: a save that the page made
// in the meantime is left as it is.
void create_empty_unless_present(PyObject* file_path) {
    unless_error(PyExc_FileExistsError, [&] {
        retrying_refused([&] {
            Ref file = call(builtins::open, file_path, new_str("x"));
            call(getattr(file.get(), name::close));
        });
    });
}

// True when the claimed file still holds what the session read (a file that does
// not decode holds something else).
bool holds_what_was_read(PyObject* claim_path, PyObject* data) {
    Ref claimed;
    unless_error(PyExc_Exception, [&] {
        Ref file = call(builtins::open, claim_path, new_str("r"));
        Ref load = ns::attribute(name::json, name::load);
        claimed = closing(file.get(), PyObject_CallOneArg(load.get(), file.get()));
    });
    return claimed && compare(claimed.get(), data, Py_EQ);
}

// Removes a claim's name; one already gone is what was wanted.
void remove_claim(PyObject* claim_path) {
    Ref remove = os_function(TV_NAME("remove"));
    unless_error(PyExc_FileNotFoundError, [&] { retrying_refused([&] { call(remove, claim_path); }); });
}

// Puts a claimed save back as the settings file, unless a newer save has taken the
// file's place since (then the newer one is what the page wants), never replacing
// it. On Windows a rename never replaces an existing file, and the claim leaves no
// second name behind (a name removed while another program has the file open stays
// listed for a moment there). On POSIX a rename would replace: a hard link never
// does; where links are not to be had, a rename after a check.
void put_back(PyObject* claim_path, PyObject* file_path) {
#ifdef _WIN32
    if (!unless_error(PyExc_FileExistsError, [&] { rename_retrying(claim_path, file_path); })) {
        remove_claim(claim_path);
    }
#else
    const bool no_link = !unless_error(PyExc_OSError, [&] {
        // FileExistsError: a newer save holds the name; the claimed one is dropped below.
        unless_error(PyExc_FileExistsError, [&] { call(os_function(TV_NAME("link")), claim_path, file_path); });
    });
    if (no_link) {
        Ref exists = call(getattr(ns::attribute(name::os, name::path).get(), TV_NAME("exists")), file_path);
        if (!truth(exists.get())) {
            rename_retrying(claim_path, file_path);
            return;
        }
    }
    remove_claim(claim_path);
#endif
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

// Claims left aside by sessions that died holding them. Under the claim lock no
// claim is in flight, so each goes back, unless the page has saved anew since.
void recover_stranded(PyObject* folder, PyObject* file_path) {
    Ref names = call(os_function(TV_NAME("listdir")), folder);
    Ref it = Ref::consuming(PyObject_GetIter(names.get()));
    Ref prefix = Ref::consuming(PyUnicode_FromFormat("%s.", host_contract::kSettingsFile));
    Ref suffix = new_str(".claim");
    while (Ref entry = Ref::consuming_or_end(PyIter_Next(it.get()))) {
        if (!PyUnicode_Check(entry.get())) continue;
        if (require_ok(static_cast<int>(PyUnicode_Tailmatch(entry.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1))) &&
            require_ok(static_cast<int>(PyUnicode_Tailmatch(entry.get(), suffix.get(), 0, PY_SSIZE_T_MAX, 1)))) {
            // One gone by now was finished with by the session that made it (on
            // Windows its name can stay listed for a moment after its removal).
            unless_error(PyExc_FileNotFoundError, [&] { put_back(join(folder, entry.get()).get(), file_path); });
        }
    }
}

// Takes the settings out of the file in one step, so that a save landing at any
// moment is either the one this session plays or stays in the file for the next
// session. Under the claim lock, the file is moved aside (a rename is atomic) and
// its content compared with what was read: the same, and an empty file takes its
// place (made only if the page has not saved anew meanwhile); not the same (a newer
// save landed, or another session took the one read), and it goes back. False
// when nothing was claimed: the session reads again.
bool claim_settings(PyObject* folder, PyObject* file_path, PyObject* data) {
    ClaimLock lock(folder);
    recover_stranded(folder, file_path);
    Ref pid = call(os_function(TV_NAME("getpid")));
    Ref suffix = Ref::consuming(PyUnicode_FromFormat(".%S.claim", pid.get()));
    Ref claim_path = Ref::consuming(PyNumber_Add(file_path, suffix.get()));
    if (!unless_error(PyExc_FileNotFoundError, [&] { rename_retrying(file_path, claim_path.get()); })) {
        return false;
    }
    bool same = false;
    try {
        same = holds_what_was_read(claim_path.get(), data);
    } catch (const PyErrOccurred&) {
        // Interrupted while comparing: the save goes back before the error passes on.
        keeping_error([&] { put_back(claim_path.get(), file_path); });
        throw;
    }
    if (!same) {
        put_back(claim_path.get(), file_path);
        return false;
    }
    create_empty_unless_present(file_path);
    remove_claim(claim_path.get());
    return true;
}

// A read of the settings file. A file found missing while another session had it
// aside is read again once that claim is over (or, if that session died, once its
// save is back); a file that is simply missing is the read's own error.
template <class Read>
Ref read_settled(PyObject* folder, PyObject* file_path, Read&& read_once) {
    auto read = [&] { return retrying_refused(read_once); };
    try {
        return read();
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
    }
    // Read again under the claim lock, so that no other session can take the file
    // aside between the recovery and the read.
    ClaimLock lock(folder);
    recover_stranded(folder, file_path);
    return read();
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
    auto read = [&] {
        return read_settled(user_data_path.get(), file_path.get(),
                            [&] { return call(ns::lookup(name::read_data_from_file), file_path); });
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
