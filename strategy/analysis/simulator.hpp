// One simulated session of the strategy, played against the host's wheel.
#pragma once

#include "../entry.hpp"

namespace tv {

// Plays one session and returns true when it reached its goal ("yes").
bool simulate_session(const SimulatorArgs& session);

}  // namespace tv
