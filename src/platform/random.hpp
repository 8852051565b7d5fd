#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace platform {

// The process's one pseudo-random source. Draws come from every background task on every
// thread, so each draw takes the lock; a draw is a few nanoseconds, far below any contention
// that the bot's message rate could cause.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}

    // A non-negative 63-bit value: 0 to 2^63 - 1.
    std::int64_t Int63();

private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

// Nanoseconds since 1970-01-01 00:00:00 UTC by the wall clock, the seed the process starts with.
std::int64_t WallClockNanoseconds();

}  // namespace platform
