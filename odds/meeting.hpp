// A reusable meeting point for a fixed number of threads, and a one-way start signal,
// both on a mutex and a condition variable. (The standard library's std::barrier and
// std::atomic::wait are not used: the Windows toolchain's libstdc++ can miss a wake-up
// in them and leave a thread waiting for good.)
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tv::odds {

// Each call of arrive_and_wait returns once all `parties` threads have arrived.
class Meeting {
public:
    explicit Meeting(int parties) : parties_(parties) {}

    void arrive_and_wait() {
        std::unique_lock<std::mutex> held(lock_);
        const uint64_t round = round_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++round_;
            met_.notify_all();
            return;
        }
        met_.wait(held, [&] { return round_ != round; });
    }

private:
    std::mutex lock_;
    std::condition_variable met_;
    const int parties_;
    int arrived_ = 0;
    uint64_t round_ = 0;
};

// Threads wait for the signal; once given it stays given.
class Signal {
public:
    void give() {
        {
            std::lock_guard<std::mutex> held(lock_);
            given_ = true;
        }
        given_cv_.notify_all();
    }

    void wait() {
        std::unique_lock<std::mutex> held(lock_);
        given_cv_.wait(held, [&] { return given_; });
    }

private:
    std::mutex lock_;
    std::condition_variable given_cv_;
    bool given_ = false;
};

}  // namespace tv::odds
