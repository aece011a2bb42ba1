// The levels of the high walked on one or more threads and handed on in their order,
// shared by the simulated session's walk (chain_solve.cpp) and the live session's
// (live_chain.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "meeting.hpp"

namespace tv::odds {

// Runs `walk(worker, workers, failed, give)` on this thread (worker 0) and on
// `threads - 1` more (workers 1, 2, ... of `threads`); when a thread cannot start, the
// workers are those that did. A walk calls `give(level, exits)` for each level it
// walks and stops early once `failed` is set. The exits reach `take(level, exits)` in
// the order of the levels, under a lock, on whichever thread gives the next level in
// line. A failure on any thread stops them all and is rethrown here.
// How far a thread may run ahead of the level in line, in levels.
constexpr int64_t most_ahead = 64;

template <class Exits, class Walk, class Take>
void walk_levels_in_order(int threads, Walk&& walk, Take&& take) {
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::map<int64_t, Exits> waiting;
    int64_t next_taken = 0;
    std::exception_ptr failure;
    std::condition_variable taken;
    auto give = [&](int64_t level, Exits&& exits) {
        std::unique_lock<std::mutex> held(lock);
        waiting.emplace(level, std::move(exits));
        const int64_t before = next_taken;
        while (!waiting.empty() && waiting.begin()->first == next_taken) {
            take(next_taken, waiting.begin()->second);
            waiting.erase(waiting.begin());
            ++next_taken;
        }
        if (next_taken != before) taken.notify_all();
        // A thread that runs far ahead of the level in line waits for it, so the exits
        // waiting are never more than `most_ahead` levels' (the thread of the level in
        // line is never among those waiting: its levels are all at or below it).
        taken.wait(held, [&] { return level - next_taken < most_ahead || failed.load(); });
    };
    auto work = [&](int worker, int workers) noexcept {
        try {
            walk(worker, workers, static_cast<const std::atomic<bool>&>(failed), give);
        } catch (...) {
            std::lock_guard<std::mutex> held(lock);
            failed = true;
            if (!failure) failure = std::current_exception();
            taken.notify_all();
        }
    };
    // Each helper waits for the number of workers that started before it walks.
    std::vector<std::thread> helpers;
    std::atomic<int> workers{0};
    Signal started;
    for (int i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back([&, i] {
                started.wait();
                work(i, workers.load());
            });
        } catch (const std::system_error&) {  // no thread to spare: those that started do it all
            break;
        }
    }
    workers = static_cast<int>(helpers.size()) + 1;
    started.give();
    work(0, workers.load());
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tv::odds
