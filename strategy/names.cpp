#include "names.hpp"

#include "../common/frame.hpp"

namespace tv::name {
#define TV_DEFINE_NAME(n) PyObject* n = nullptr;
TV_STRATEGY_NAMES(TV_DEFINE_NAME)
#undef TV_DEFINE_NAME
}  // namespace tv::name

namespace tv::constant {
PyObject* int_0 = nullptr;
PyObject* int_1 = nullptr;
PyObject* int_2 = nullptr;
PyObject* int_3 = nullptr;
PyObject* int_4 = nullptr;
PyObject* int_5 = nullptr;
PyObject* targets[37] = {};
PyObject* yes = nullptr;
PyObject* no = nullptr;
PyObject* Dozens = nullptr;
PyObject* Columns = nullptr;
PyObject* Conservative = nullptr;
PyObject* Stake_us = nullptr;
PyObject* Old_way = nullptr;
PyObject* strategy_name = nullptr;
}  // namespace tv::constant

namespace tv::builtins {
PyObject* open = nullptr;
PyObject* range = nullptr;
PyObject* min = nullptr;
PyObject* ValueError = nullptr;
PyObject* round = nullptr;
PyObject* max = nullptr;

PyObject* print() {
    static PyObject* resolved = nullptr;
    if (resolved == nullptr) resolved = immortal(builtin("print"));
    return resolved;
}
}  // namespace tv::builtins

namespace tv {

void make_strategy_constants() {
    // Made once per process: the exec step runs once, and a failed load that is
    // retried finds them already made.
    if (name::Brisko == nullptr) {
#define TV_MAKE_NAME(n) name::n = immortal(interned(#n));
        TV_STRATEGY_NAMES(TV_MAKE_NAME)
#undef TV_MAKE_NAME
        for (int i = 0; i <= 36; ++i) constant::targets[i] = immortal(new_int(i));
        constant::int_0 = constant::targets[0];
        constant::int_1 = constant::targets[1];
        constant::int_2 = constant::targets[2];
        constant::int_3 = constant::targets[3];
        constant::int_4 = constant::targets[4];
        constant::int_5 = constant::targets[5];
        constant::yes = immortal(interned("yes"));
        constant::no = immortal(interned("no"));
        constant::Dozens = immortal(interned("Dozens"));
        constant::Columns = immortal(interned("Columns"));
        constant::Conservative = immortal(interned("Conservative"));
        constant::Stake_us = immortal(interned("Stake_us"));
        constant::Old_way = immortal(interned("Old way"));
        constant::strategy_name = immortal(interned("Tarvolen"));
    }
    // The built-ins, in this order; a missing one fails the load.
    builtins::open = immortal(builtin("open"));
    builtins::range = immortal(builtin("range"));
    builtins::min = immortal(builtin("min"));
    builtins::ValueError = immortal(builtin("ValueError"));
    builtins::round = immortal(builtin("round"));
    builtins::max = immortal(builtin("max"));
}

}  // namespace tv
