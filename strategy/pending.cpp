// Functions whose bodies are not written yet: each says so instead of pretending.
#include "entry.hpp"

namespace tv {

namespace {
[[noreturn]] void not_yet(const char* fn) {
    PyErr_Format(PyExc_NotImplementedError, "%s() is not implemented yet", fn);
    throw PyErrOccurred{};
}
}  // namespace

Ref scan_n_numbers(P, P, P, P, P, P, P, P, P) { not_yet("scan_n_numbers"); }
Ref Tarvolen_Strategy(P, P, P, P, P, P, P, P, P, P, P) { not_yet("Tarvolen_Strategy"); }

}  // namespace tv
