// The levels of the high walked on one or two threads and handed on in their order,
// shared by the simulated session's walk (chain_solve.cpp) and the live session's
// (live_chain.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tv::odds {

// Runs `walk(worker, workers, failed, give)` on this thread (worker 0) and, when
// `threads` is 2, on one more thread (worker 1 of 2); when that thread cannot start,
// this one is worker 0 of 1 and walks every level. A walk calls `give(level, exits)`
// for each level it walks and stops early once `failed` is set. The exits reach
// `take(level, exits)` in the order of the levels, under a lock, on whichever thread
// gives the next level in line. A failure on either thread stops both and is rethrown
// here.
template <class Exits, class Walk, class Take>
void walk_levels_in_order(int threads, Walk&& walk, Take&& take) {
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::map<int64_t, Exits> waiting;
    int64_t next_taken = 0;
    std::exception_ptr failure;
    auto give = [&](int64_t level, Exits&& exits) {
        std::lock_guard<std::mutex> held(lock);
        waiting.emplace(level, std::move(exits));
        while (!waiting.empty() && waiting.begin()->first == next_taken) {
            take(next_taken, waiting.begin()->second);
            waiting.erase(waiting.begin());
            ++next_taken;
        }
    };
    auto work = [&](int worker, int workers) noexcept {
        try {
            walk(worker, workers, static_cast<const std::atomic<bool>&>(failed), give);
        } catch (...) {
            failed = true;
            std::lock_guard<std::mutex> held(lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::thread helper;
    if (threads > 1) {
        try {
            helper = std::thread(work, 1, 2);
        } catch (const std::system_error&) {  // no thread to spare: this one does it all
        }
    }
    work(0, helper.joinable() ? 2 : 1);
    if (helper.joinable()) helper.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tv::odds
