#include "insertion.hpp"

#include "../common/frame.hpp"

namespace tv::installer {

namespace {

PyObject* os_module() {
    static PyObject* os = nullptr;
    if (os == nullptr) os = immortal(Ref::consuming(PyImport_ImportModule("os")));
    return os;
}

Ref os_call(PyObject* fn, PyObject* a, PyObject* b = nullptr) {
    Ref f = getattr(os_module(), fn);
    return b == nullptr ? call(f.get(), a) : call(f.get(), a, b);
}

Ref open_file(PyObject* path, const char* mode) {
    static PyObject* open = nullptr;
    if (open == nullptr) open = immortal(builtin("open"));
    return call(open, path, new_str(mode));
}

Ref method(PyObject* obj, PyObject* name) {
    return Ref::consuming(PyObject_CallMethodNoArgs(obj, name));
}

// All lines of the file, read as text in the default encoding with universal
// newlines: every line ends in a single "\n" whatever it ended with on disk.
Ref read_lines(PyObject* file_path) {
    Ref file = open_file(file_path, "r");
    return closing(file.get(), PyObject_CallMethodNoArgs(file.get(), TV_NAME("readlines")));
}

Ref os_path_call(PyObject* fn, PyObject* a, PyObject* b = nullptr) {
    Ref path = getattr(os_module(), TV_NAME("path"));
    Ref f = getattr(path.get(), fn);
    return b == nullptr ? call(f.get(), a) : call(f.get(), a, b);
}

// A new temporary file beside `file_path`, created exclusively so that it never
// replaces anything: (its path, the open file).
std::pair<Ref, Ref> open_neighbour(PyObject* file_path) {
    Ref folder = os_path_call(TV_NAME("dirname"), os_path_call(TV_NAME("abspath"), file_path).get());
    Ref base = os_path_call(TV_NAME("basename"), file_path);
    Ref pid = call(getattr(os_module(), TV_NAME("getpid")).get());
    for (int attempt = 0;; ++attempt) {
        Ref name = Ref::consuming(PyUnicode_FromFormat(".%U.%S-%d.tmp", base.get(), pid.get(), attempt));
        Ref tmp_path = os_path_call(TV_NAME("join"), folder.get(), name.get());
        try {
            Ref file = open_file(tmp_path.get(), "x");
            return {std::move(tmp_path), std::move(file)};
        } catch (const PyErrOccurred&) {
            if (attempt >= 20 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
        }
    }
}

// Replaces the file's content in one step: the new content goes to a temporary
// file in the same folder, is flushed to disk, takes the old file's permissions,
// and then replaces the old file. On any failure the old file is untouched and the
// temporary file is removed, so a rewrite never leaves a shortened file.
void write_atomically(PyObject* file_path, PyObject* new_lines) {
    // The old file must be there: its permissions pass to the new content.
    Ref status = os_call(TV_NAME("stat"), file_path);
    auto [tmp_path, file] = open_neighbour(file_path);
    try {
        Ref write = getattr(file.get(), TV_NAME("write"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(new_lines); ++i) {
            call(write.get(), PyList_GET_ITEM(new_lines, i));
        }
        method(file.get(), TV_NAME("flush"));
        os_call(TV_NAME("fsync"), method(file.get(), TV_NAME("fileno")).get());
        method(file.get(), TV_NAME("close"));
        Ref mode = getattr(status.get(), TV_NAME("st_mode"));
        Ref permissions = Ref::consuming(PyNumber_And(mode.get(), new_int(07777).get()));
        os_call(TV_NAME("chmod"), tmp_path.get(), permissions.get());
        os_call(TV_NAME("replace"), tmp_path.get(), file_path);
    } catch (const PyErrOccurred&) {
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* closed = PyObject_CallMethodNoArgs(file.get(), TV_NAME("close"));
        Py_XDECREF(closed);
        PyErr_Clear();
        Ref remove = getattr(os_module(), TV_NAME("remove"));
        PyObject* removed = PyObject_CallOneArg(remove.get(), tmp_path.get());
        Py_XDECREF(removed);
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
        throw;
    }
}

}  // namespace

void print_line(PyObject* text) {
    static PyObject* print = nullptr;
    if (print == nullptr) print = immortal(builtin("print"));
    call(print, text);
}

bool file_holds(PyObject* file_path, PyObject* text) {
    try {
        Ref file = open_file(file_path, "r");
        Ref content = closing(file.get(), PyObject_CallMethodNoArgs(file.get(), TV_NAME("read")));
        int holds = PySequence_Contains(content.get(), text);
        if (holds < 0) throw PyErrOccurred{};
        return holds == 1;
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();  // the insertion itself reports what is wrong with the file
        return false;
    }
}

void insert_after(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, After after) {
    try {
        Ref lines = read_lines(file_path);
        const Py_ssize_t n = PyList_GET_SIZE(lines.get());
        Ref new_lines = Ref::consuming(PyList_New(0));
        bool found = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* line = PyList_GET_ITEM(lines.get(), i);
            require_ok(PyList_Append(new_lines.get(), line));
            if (found) continue;
            int holds = PySequence_Contains(line, target_line);
            if (holds < 0) throw PyErrOccurred{};
            if (!holds) continue;
            if (after == After::line) {
                // The anchor line gives up its line end; the text brings its own.
                Py_ssize_t len = PyUnicode_GET_LENGTH(line);
                if (len > 0 && PyUnicode_READ_CHAR(line, len - 1) == '\n') {
                    Ref trimmed = Ref::consuming(PyUnicode_Substring(line, 0, len - 1));
                    require_ok(PyList_SetItem(new_lines.get(), PyList_GET_SIZE(new_lines.get()) - 1,
                                              trimmed.release()));
                }
            } else if (after == After::two_lines) {
                if (i + 1 < n) require_ok(PyList_Append(new_lines.get(), PyList_GET_ITEM(lines.get(), i + 1)));
            } else if (i + 3 < n) {
                for (Py_ssize_t k = 1; k <= 3; ++k) {
                    require_ok(PyList_Append(new_lines.get(), PyList_GET_ITEM(lines.get(), i + k)));
                }
            }
            require_ok(PyList_Append(new_lines.get(), code_to_add));
            found = true;
        }
        if (found) {
            write_atomically(file_path, new_lines.get());
        } else {
            Ref message = Ref::consuming(PyUnicode_FromString("Target line '"));
            message = Ref::consuming(PyNumber_Add(message.get(), target_line));
            message = Ref::consuming(PyNumber_Add(
                message.get(), new_str("' not found in file. Code not added.").get()));
            print_line(message.get());
        }
    } catch (const PyErrOccurred&) {
        // Interrupts and exits pass on; every ordinary error becomes one line.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyObject* exc = PyErr_GetRaisedException();
        Ref owned = Ref::consuming(exc);
        Ref description = Ref::consuming(PyObject_Str(exc));
        Ref message = Ref::consuming(PyUnicode_FromFormat("An error occurred: %U", description.get()));
        print_line(message.get());
    }
}

}  // namespace tv::installer
