// The module Add_strategy_Tarvolen: its three insertion operations and the install
// run that importing it performs.
#include <cstring>
#include <optional>

#include "../common/binding.hpp"
#include "../common/boundary.hpp"
#include "../common/file_lock.hpp"
#include "../common/frame.hpp"
#include "insertion.hpp"

namespace tv {
namespace {

// The three insertion operations share their parameters.
#define TV_INSERTION_PARAMS(X) X(file_path) X(code_to_add) X(target_line)
TV_ARGUMENTS(InsertionArgs, TV_INSERTION_PARAMS)

Binding<InsertionArgs> after_line_binding{"add_code_after_line"};
Binding<InsertionArgs> after_two_binding{"add_code_after_two_lines"};
Binding<InsertionArgs> after_three_binding{"add_code_after_three_lines"};

PyObject* insertion_entry(const Binding<InsertionArgs>& binding, installer::After after, PyObject* args,
                          PyObject* kwargs) {
    return guarded([&] {
        const InsertionArgs a = binding.bind(args, kwargs);
        installer::insert_after(a.file_path, a.code_to_add, a.target_line, after);
        return Ref::owning(Py_None);
    });
}

PyObject* py_add_code_after_line(PyObject*, PyObject* args, PyObject* kwargs) {
    return insertion_entry(after_line_binding, installer::After::anchor, args, kwargs);
}
PyObject* py_add_code_after_two_lines(PyObject*, PyObject* args, PyObject* kwargs) {
    return insertion_entry(after_two_binding, installer::After::anchor_and_next, args, kwargs);
}
PyObject* py_add_code_after_three_lines(PyObject*, PyObject* args, PyObject* kwargs) {
    return insertion_entry(after_three_binding, installer::After::anchor_and_next_three, args, kwargs);
}

PyMethodDef functions[] = {TV_KEYWORDS(add_code_after_line),
                           TV_KEYWORDS(add_code_after_two_lines),
                           TV_KEYWORDS(add_code_after_three_lines),
                           {nullptr, nullptr, 0, nullptr}};
constexpr int function_count = sizeof functions / sizeof functions[0] - 1;

// Strong references to our own three functions, so that the install run can tell
// whether a name still holds ours (a freed object's address could be reused).
PyObject* own_functions[function_count];

bool is_own_function(PyObject* candidate, const char* name) {
    for (int i = 0; i < function_count; ++i) {
        if (candidate == own_functions[i]) return std::strcmp(functions[i].ml_name, name) == 0;
    }
    return false;
}

// The four snippets: each a leading line end, then its lines, each ended.
const char* const code1 =
    "\n"
    "                                            <option value=\"Tarvolen\">Tarvolen</option>\n";
const char* const code2 =
    "\n"
    "                                    <div id=\"Tarvolen_container\" class=\"hidden\">\n"
    "                                        <select id=\"option_menu_Dallo_Dozens\" name=\"option_menu_Dallo_Dozens\" >\n"
    "                                            <option value=\"\" disabled selected>Select an option:</option>\n"
    "                                            <option value=\"Dozens\">Dozens</option>\n"
    "                                            <option value=\"Columns\">Columns</option>\n"
    "                                        </select>\n";
const char* const code3 =
    "\n"
    "toggleTarvolenOptions();\n";
const char* const code4 =
    "\n"
    "function toggleTarvolenOptions() {\n"
    "    const strategyDropdown = document.getElementById('option_menu_strategy');\n"
    "    const TarvolenContainer = document.getElementById('Tarvolen_container');\n"
    "    const TarvolenOptions = document.getElementById('option_menu_Dallo_Dozens');\n"
    "\n"
    "    strategyDropdown.addEventListener('change', function() {\n"
    "        if (this.value === 'Tarvolen') {\n"
    "            TarvolenContainer.classList.remove('hidden');\n"
    "            TarvolenOptions.setAttribute('required', 'required');\n"
    "        } else {\n"
    "            TarvolenContainer.classList.add('hidden');\n"
    "            TarvolenOptions.removeAttribute('required');\n";

const char* const anchor1 = "<option value=\"Quorvex\">Quorvex</option> ";
const char* const anchor2 =
    "                                        <input type=\"number\" id=\"Pickwise_center_input\" "
    "name=\"Pickwise_center\" placeholder=\"Your lucky number\" min=\"1\" max=\"36\">";
const char* const anchor3 = "toggleTessalyOptions();";
const char* const anchor4 = "PickwiseInput.value = \"\";";

// How long the install run waits for one in another process to finish.
constexpr double install_wait = 10.0;

// The folder of the host's UI files: a packaged host's unpack folder (sys._MEIPASS)
// when it has one, else the module's own folder.
Ref base_path(PyObject* module, PyObject* os, PyObject* sys) {
    Ref path = Ref::consuming(PyObject_GetAttrString(os, "path"));
    Ref file = Ref::consuming(PyObject_GetAttrString(module, "__file__"));
    Ref absolute = call(Ref::consuming(PyObject_GetAttrString(path.get(), "abspath")).get(), file);
    Ref own_folder = call(Ref::consuming(PyObject_GetAttrString(path.get(), "dirname")).get(), absolute);
    PyObject* meipass = PyObject_GetAttrString(sys, "_MEIPASS");
    if (meipass != nullptr) return Ref::consuming(meipass);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrOccurred{};
    PyErr_Clear();
    return own_folder;
}

void exec_work(PyObject* module) {
    for (Binding<InsertionArgs>* b : {&after_line_binding, &after_two_binding, &after_three_binding}) b->prepare();
    Ref os = import_module(module, "os");
    bind(module, "os", os.get());
    Ref sys = import_module(module, "sys");
    bind(module, "sys", sys.get());
    bind_functions(module, functions, own_functions);
    const char* snippets[] = {code1, code2, code3, code4};
    const char* snippet_names[] = {"code1", "code2", "code3", "code4"};
    for (int i = 0; i < 4; ++i) bind(module, snippet_names[i], new_str(snippets[i]).get());

    Ref base = base_path(module, os.get(), sys.get());
    bind(module, "base_path", base.get());
    Ref join =
        Ref::consuming(PyObject_GetAttrString(Ref::consuming(PyObject_GetAttrString(os.get(), "path")).get(), "join"));
    Ref html = call(join.get(), base, new_str("index.html"));
    Ref js = call(join.get(), base, new_str("scripts.js"));
    bind(module, "file_path_html", html.get());
    bind(module, "file_path_js", js.get());

    // The four insertions, in order, each on the file as the one before left it,
    // under a lock that keeps a second install run on the same folder waiting. The
    // host imports the add-on at every start: an insertion whose snippet is already
    // in its file is skipped, so installed files are left as they are. That is
    // decided on the very content that the insertion would rewrite.
    struct Insertion {
        const char* operation;
        installer::After after;
        PyObject* file;
        const char* code;
        const char* anchor;
    };
    const Insertion insertions[] = {
        {"add_code_after_line", installer::After::anchor, html.get(), "code1", anchor1},
        {"add_code_after_two_lines", installer::After::anchor_and_next, html.get(), "code2", anchor2},
        {"add_code_after_line", installer::After::anchor, js.get(), "code3", anchor3},
        {"add_code_after_three_lines", installer::After::anchor_and_next_three, js.get(), "code4", anchor4},
    };
    // The lock leaves no file beside the host's: see FolderLock.
    std::optional<FolderLock> lock;
    try {
        lock.emplace(base.get(), "install", install_wait);
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        installer::print_error();  // no lock to be had: the files are left as they are
        return;
    }
    if (lock->state() == FolderLock::State::busy) {
        PyErr_Format(PyExc_TimeoutError,
                     "another install run has held %R for %d seconds; the files were left as they are", base.get(),
                     static_cast<int>(install_wait));
        installer::print_error();
        return;
    }
    // Under the lock no other install run is rewriting: what a run killed part-way
    // left beside the files goes.
    for (PyObject* file : {html.get(), js.get()}) installer::remove_stale_neighbours(file);
    for (const Insertion& step : insertions) {
        Ref code = Ref::consuming(PyObject_GetAttrString(module, step.code));
        Ref operation = Ref::consuming(PyObject_GetAttrString(module, step.operation));
        Ref anchor = new_str(step.anchor);
        if (is_own_function(operation.get(), step.operation)) {
            installer::insert_after(step.file, code.get(), anchor.get(), step.after, installer::Present::skip);
        } else if (!installer::file_holds(step.file, code.get())) {
            call(operation, step.file, code, anchor);  // a replacement of the host's
        }
    }
}

ModuleFrame frame = {"Add_strategy_Tarvolen", TARVOLEN_BUILT_FOR, exec_work};

}  // namespace
}  // namespace tv

TV_DEFINE_MODULE(tv::frame, PyInit_Add_strategy_Tarvolen)
