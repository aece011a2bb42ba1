#include "insertion.hpp"

#include "../common/frame.hpp"
#include "../common/os_calls.hpp"

namespace tv::installer {

namespace {

// How long a replace is retried while another program holds the file open (the
// host's web view or a virus scanner on Windows refuse a replace meanwhile).
constexpr int replace_tries = 20;
constexpr double replace_pause = 0.05;

Ref open_builtin(PyObject* what, const char* mode) {
    static PyObject* open = nullptr;
    if (open == nullptr) open = immortal(builtin("open"));
    return call(open, what, new_str(mode));
}

Ref method(PyObject* obj, PyObject* name) { return Ref::consuming(PyObject_CallMethodNoArgs(obj, name)); }

// A regular file opened for reading as text, in the default encoding with
// universal newlines. Anything else (a FIFO, a device, a folder) is refused: reading
// it could block the host's start or never end. The status comes from the opened
// descriptor, so nothing can be swapped in between, and the open itself does not
// wait for the writer of a FIFO.
Ref open_regular_for_reading(PyObject* path) {
    const long flags = os_flag("O_RDONLY") | os_flag("O_NONBLOCK") | os_flag("O_BINARY");
    Ref fd = call(os_fn(TV_NAME("open")), path, new_int(flags));
    try {
        require_regular(fd.get(), path);
        return open_builtin(fd.get(), "r");
    } catch (const PyErrOccurred&) {
        keeping_error([&] { call(os_fn(TV_NAME("close")), fd); });
        throw;
    }
}

// The whole text of what was read: a list of plain str lines (TypeError for
// anything else, such as the answer of a replaced `open`; a subclass of str could
// run code of its own while the lines are being walked).
Ref checked_lines(Ref lines) {
    if (!PyList_CheckExact(lines.get())) {
        PyErr_Format(PyExc_TypeError, "reading the file gave %.200s, not a list of lines",
                     Py_TYPE(lines.get())->tp_name);
        throw PyErrOccurred{};
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(lines.get(), i);
        if (!PyUnicode_CheckExact(line)) {
            PyErr_Format(PyExc_TypeError, "a line read is %.200s, not str", Py_TYPE(line)->tp_name);
            throw PyErrOccurred{};
        }
    }
    return lines;
}

// All lines of the file, each ending in a single "\n" whatever it ended with on disk.
Ref read_lines(PyObject* file_path) {
    Ref file = open_regular_for_reading(file_path);
    return checked_lines(closing(file.get(), PyObject_CallMethodNoArgs(file.get(), TV_NAME("readlines"))));
}

bool contains(PyObject* text, PyObject* part) { return require_ok(PySequence_Contains(text, part)) == 1; }

// A new temporary file beside `target` (a str path), created exclusively so that
// it never replaces anything: (its path, the open file).
std::pair<Ref, Ref> open_neighbour(PyObject* target) {
    Ref folder = call(os_path_fn(TV_NAME("dirname")), target);
    Ref base = call(os_path_fn(TV_NAME("basename")), target);
    Ref pid = call(os_fn(TV_NAME("getpid")));
    for (int attempt = 0;; ++attempt) {
        Ref name = Ref::consuming(PyUnicode_FromFormat(".%U.%S-%d.tmp", base.get(), pid.get(), attempt));
        Ref tmp_path = call(os_path_fn(TV_NAME("join")), folder, name);
        try {
            Ref file = open_builtin(tmp_path.get(), "x");
            return {std::move(tmp_path), std::move(file)};
        } catch (const PyErrOccurred&) {
            if (attempt >= 20 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
        }
    }
}

// True when `name` is ".<base>.<digits>-<digits>.tmp", the name open_neighbour gives.
bool is_neighbour_name(PyObject* name, PyObject* base) {
    Ref prefix = Ref::consuming(PyUnicode_FromFormat(".%U.", base));
    Ref suffix = new_str(".tmp");
    const Py_ssize_t len = PyUnicode_GET_LENGTH(name);
    const Py_ssize_t start = PyUnicode_GET_LENGTH(prefix.get()), end = len - 4;
    if (end <= start || !require_ok(static_cast<int>(PyUnicode_Tailmatch(name, prefix.get(), 0, len, -1))) ||
        !require_ok(static_cast<int>(PyUnicode_Tailmatch(name, suffix.get(), 0, len, 1)))) {
        return false;
    }
    int dashes = 0;
    for (Py_ssize_t i = start; i < end; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (c == '-' && i > start && i + 1 < end && dashes == 0) {
            ++dashes;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dashes == 1;
}

// The temporary file of a rewrite until it has replaced the old file: on every
// other way out it is closed and removed, and the error being raised is kept.
class Neighbour {
public:
    explicit Neighbour(PyObject* target) {
        auto opened = open_neighbour(target);
        path_ = std::move(opened.first);
        file_ = std::move(opened.second);
    }
    ~Neighbour() {
        if (placed_) return;
        keeping_error([&] {
            unless_error([&] { method(file_.get(), TV_NAME("close")); });
            call(os_fn(TV_NAME("remove")), path_);
        });
    }
    Neighbour(const Neighbour&) = delete;
    Neighbour& operator=(const Neighbour&) = delete;
    PyObject* path() const { return path_.get(); }
    PyObject* file() const { return file_.get(); }
    void placed() { placed_ = true; }

private:
    Ref path_, file_;
    bool placed_ = false;
};

// The path the rewrite works on: what `file_path` names, through any links, as
// str (a bytes path is decoded as the file system does).
Ref rewrite_target(PyObject* file_path) {
    Ref real = call(os_path_fn(TV_NAME("realpath")), file_path);
    return call(os_fn(TV_NAME("fsdecode")), real);
}

// A file that a plain open for writing would refuse (read-only, not ours) is not
// replaced either: the same open, without truncating, says so with its own error.
void refuse_unwritable(PyObject* target) {
    Ref fd = call(os_fn(TV_NAME("open")), target, new_int(os_flag("O_WRONLY") | os_flag("O_BINARY")));
    call(os_fn(TV_NAME("close")), fd);
}

// The new file keeps the old one's owner where the process may give it away.
void keep_owner(PyObject* tmp_path, PyObject* status) {
    if (!PyObject_HasAttr(os_module(), TV_NAME("chown"))) return;
    Ref uid = getattr(status, TV_NAME("st_uid"));
    Ref gid = getattr(status, TV_NAME("st_gid"));
    Ref now = call(os_fn(TV_NAME("stat")), tmp_path);
    if (compare(getattr(now.get(), TV_NAME("st_uid")).get(), uid.get(), Py_EQ) &&
        compare(getattr(now.get(), TV_NAME("st_gid")).get(), gid.get(), Py_EQ)) {
        return;
    }
    try {
        call(os_fn(TV_NAME("chown")), tmp_path, uid, gid);
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
        PyErr_Clear();
    }
}

void replace_retrying(PyObject* from, PyObject* to) {
    Ref replace = os_fn(TV_NAME("replace"));
    for (int attempt = 1;; ++attempt) {
        try {
            call(replace, from, to);
            return;
        } catch (const PyErrOccurred&) {
            if (attempt >= replace_tries || !PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
            PyErr_Clear();
        }
        pause(replace_pause);
    }
}

// Replaces the file's content in one step: the new content goes to a temporary
// file beside the file (beside a link's target, so the link stays a link), is
// flushed to disk, takes the old file's permissions and owner, and then replaces
// it. On any failure the old file is untouched and the temporary file is gone, so
// a rewrite never leaves a shortened file.
void write_atomically(PyObject* file_path, PyObject* new_lines) {
    Ref target = rewrite_target(file_path);
    Ref status = call(os_fn(TV_NAME("stat")), target);
    refuse_unwritable(target.get());
    Neighbour tmp(target.get());
    Ref write = getattr(tmp.file(), TV_NAME("write"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(new_lines); ++i) call(write, PyList_GET_ITEM(new_lines, i));
    method(tmp.file(), TV_NAME("flush"));
    call(os_fn(TV_NAME("fsync")), method(tmp.file(), TV_NAME("fileno")));
    method(tmp.file(), TV_NAME("close"));
    Ref mode = getattr(status.get(), TV_NAME("st_mode"));
    Ref permissions = Ref::consuming(PyNumber_And(mode.get(), new_int(07777).get()));
    call(os_fn(TV_NAME("chmod")), tmp.path(), permissions);
    keep_owner(tmp.path(), status.get());
    replace_retrying(tmp.path(), target.get());
    tmp.placed();
}

// The anchor line without its line end, when it has one.
Ref without_line_end(PyObject* line) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(line);
    if (len > 0 && PyUnicode_READ_CHAR(line, len - 1) == '\n') {
        return Ref::consuming(PyUnicode_Substring(line, 0, len - 1));
    }
    return Ref::owning(line);
}

// The new content: the lines with `code_to_add` after the first line holding the
// anchor (see After), or an empty Ref when no line holds it.
Ref inserted(PyObject* lines, PyObject* code_to_add, PyObject* target_line, After after) {
    const Py_ssize_t n = PyList_GET_SIZE(lines);
    Ref new_lines = Ref::consuming(PyList_New(0));
    auto append = [&](PyObject* item) { require_ok(PyList_Append(new_lines.get(), item)); };
    bool found = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* line = PyList_GET_ITEM(lines, i);
        if (found || !contains(line, target_line)) {
            append(line);
            continue;
        }
        switch (after) {
            case After::anchor:
                append(without_line_end(line).get());
                break;
            case After::anchor_and_next:
                append(line);
                if (i + 1 < n) append(PyList_GET_ITEM(lines, i + 1));
                break;
            case After::anchor_and_next_three:
                append(line);
                if (i + 3 < n) {
                    for (Py_ssize_t k = 1; k <= 3; ++k) append(PyList_GET_ITEM(lines, i + k));
                }
                break;
        }
        append(code_to_add);
        found = true;
    }
    return found ? std::move(new_lines) : Ref{};
}

void print_not_found(PyObject* target_line) {
    Ref message = new_str("Target line '");
    message = Ref::consuming(PyNumber_Add(message.get(), target_line));
    message = Ref::consuming(PyNumber_Add(message.get(), new_str("' not found in file. Code not added.").get()));
    print_line(message.get());
}

}  // namespace

void print_error() {
    Ref exc = Ref::consuming(PyErr_GetRaisedException());
    Ref description = Ref::consuming(PyObject_Str(exc.get()));
    // An error without a message is described by its type.
    if (PyUnicode_GET_LENGTH(description.get()) == 0) {
        description = Ref::consuming(PyType_GetName(Py_TYPE(exc.get())));
    }
    print_line(Ref::consuming(PyUnicode_FromFormat("An error occurred: %S", description.get())).get());
}

void remove_stale_neighbours(PyObject* file_path) {
    unless_error(PyExc_OSError, [&] {
        Ref target = rewrite_target(file_path);
        Ref folder = call(os_path_fn(TV_NAME("dirname")), target);
        Ref base = call(os_path_fn(TV_NAME("basename")), target);
        Ref names =
            call(os_fn(TV_NAME("listdir")), PyUnicode_GET_LENGTH(folder.get()) ? folder.get() : new_str(".").get());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
            PyObject* name = PyList_GET_ITEM(names.get(), i);
            if (!PyUnicode_Check(name) || !is_neighbour_name(name, base.get())) continue;
            unless_error(PyExc_OSError,
                         [&] { call(os_fn(TV_NAME("remove")), call(os_path_fn(TV_NAME("join")), folder, name)); });
        }
    });
}

bool file_holds(PyObject* file_path, PyObject* text) {
    bool holds = false;
    unless_error([&] {
        Ref file = open_regular_for_reading(file_path);
        Ref content = closing(file.get(), PyObject_CallMethodNoArgs(file.get(), TV_NAME("read")));
        holds = contains(content.get(), text);
    });
    return holds;  // the insertion itself reports what is wrong with the file
}

void insert_after(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, After after, Present present) {
    try {
        Ref lines = read_lines(file_path);
        if (present == Present::skip) {
            Ref content = Ref::consuming(PyUnicode_Join(new_str("").get(), lines.get()));
            if (contains(content.get(), code_to_add)) return;
        }
        Ref new_lines = inserted(lines.get(), code_to_add, target_line, after);
        if (new_lines) {
            write_atomically(file_path, new_lines.get());
        } else {
            print_not_found(target_line);
        }
    } catch (const PyErrOccurred&) {
        // Interrupts and exits pass on; every ordinary error becomes one line.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        print_error();
    }
}

}  // namespace tv::installer
