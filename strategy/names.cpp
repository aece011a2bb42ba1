#include "names.hpp"

#include "../common/frame.hpp"

namespace tv::name {
#define TV_DEFINE_NAME(n) PyObject* n = nullptr;
TV_STRATEGY_NAMES(TV_DEFINE_NAME)
#undef TV_DEFINE_NAME
}  // namespace tv::name

namespace tv::constant {
PyObject* small_int[37] = {};
#define TV_DEFINE_TEXT(n, text) PyObject* n = nullptr;
TV_STRATEGY_TEXTS(TV_DEFINE_TEXT)
#undef TV_DEFINE_TEXT
}  // namespace tv::constant

namespace tv::builtins {
#define TV_DEFINE_BUILTIN(n) PyObject* n = nullptr;
TV_STRATEGY_BUILTINS(TV_DEFINE_BUILTIN)
#undef TV_DEFINE_BUILTIN
}  // namespace tv::builtins

namespace tv {

void make_strategy_constants() {
    // Made once per process: the exec step runs once, and a failed load that is
    // retried finds them already made.
    if (name::Brisko == nullptr) {
#define TV_MAKE_NAME(n) name::n = immortal(interned(#n));
        TV_STRATEGY_NAMES(TV_MAKE_NAME)
#undef TV_MAKE_NAME
        for (int i = 0; i <= 36; ++i) constant::small_int[i] = immortal(new_int(i));
#define TV_MAKE_TEXT(n, text) constant::n = immortal(interned(text));
        TV_STRATEGY_TEXTS(TV_MAKE_TEXT)
#undef TV_MAKE_TEXT
    }
    // The built-ins, in their order; a missing one fails the load.
#define TV_RESOLVE_BUILTIN(n) builtins::n = immortal(builtin(#n));
    TV_STRATEGY_BUILTINS(TV_RESOLVE_BUILTIN)
#undef TV_RESOLVE_BUILTIN
}

}  // namespace tv
