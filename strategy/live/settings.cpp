// The host page's settings file: read it whole, and pick out the three settings.
#include "../entry.hpp"
#include "../namespace.hpp"

namespace tv {

// An empty file means no settings are waiting; anything else must be one JSON
// document, decoded by the standard `json.load`. The file is closed on every path.
Ref read_data_from_file(P file_path) {
    Ref stat = ns::attribute(name::os, name::stat);
    Ref status = call(stat.get(), file_path);
    Ref size = getattr(status.get(), name::st_size);
    if (compare(size.get(), constant::int_0, Py_EQ)) return Ref::owning(Py_None);

    Ref mode = new_str("r");
    Ref file = call(builtins::open, file_path, mode);
    Ref load = ns::attribute(name::json, name::load);
    return closing(file.get(), PyObject_CallOneArg(load.get(), file.get()));
}

// (option, wait, mode), exactly as decoded; each lookup is the dictionary's `get`.
Ref process_data(P data) {
    Ref get = getattr(data, name::get);
    Ref option = call(get.get(), Ref::consuming(PyUnicode_FromString("option_menu_Dallo_Dozens")));
    Ref wait = call(get.get(), Ref::consuming(PyUnicode_FromString("wait")));
    Ref mode = call(get.get(), Ref::consuming(PyUnicode_FromString("mode")));
    return Ref::consuming(PyTuple_Pack(3, option.get(), wait.get(), mode.get()));
}

}  // namespace tv
