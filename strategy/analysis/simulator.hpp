// One simulated session of the strategy, played against the host's wheel.
#pragma once

#include "../../common/py.hpp"

namespace tv {

// Plays one session and returns true when it reached its goal ("yes").
bool simulate_session(PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
                      PyObject* max_loss);

}  // namespace tv
