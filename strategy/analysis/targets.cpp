// The numbers covered by two dozens or two columns.
#include "../entry.hpp"
#include "../names.hpp"

namespace tv {

namespace {

// The 12 numbers of one target, or an empty list for a value that is not a key of
// the target table. The table's keys are the integers 1, 2 and 3, so the lookup is
// a dictionary lookup: 2.0 and True select targets too, "1" selects nothing, and an
// unhashable value raises the TypeError of the lookup.
Ref target_numbers(PyObject* target, bool dozens) {
    Py_hash_t hash = PyObject_Hash(target);
    if (hash == -1) throw PyErrOccurred{};
    long key = 0;
    for (long k = 1; k <= 3; ++k) {
        // A dictionary compares hashes first, then identity, then equality.
        if (hash != k) continue;
        PyObject* candidate = constant::small_int[k];
        if (candidate == target || compare(candidate, target, Py_EQ)) {
            key = k;
            break;
        }
    }
    Ref list = Ref::consuming(PyList_New(key == 0 ? 0 : 12));
    for (long j = 0; key != 0 && j < 12; ++j) {
        // A dozen runs from 12k-11 to 12k; a column from k in steps of 3.
        long number = dozens ? 12 * (key - 1) + 1 + j : key + 3 * j;
        PyList_SET_ITEM(list.get(), j, Ref::owning(constant::small_int[number]).release());
    }
    return list;
}

}  // namespace

bool option_is_dozens(PyObject* option) {
    if (compare(option, constant::Dozens, Py_EQ)) return true;
    if (compare(option, constant::Columns, Py_EQ)) return false;
    PyErr_SetString(PyExc_ValueError, "Invalid option. Use 'Dozen' or 'Column'.");
    throw PyErrOccurred{};
}

Ref get_roulette_numbers(const TargetsArgs& a) {
    const bool dozens = option_is_dozens(a.option);
    Ref first_part = target_numbers(a.first, dozens);
    Ref second_part = target_numbers(a.second, dozens);
    return Ref::consuming(PySequence_Concat(first_part.get(), second_part.get()));
}

}  // namespace tv
