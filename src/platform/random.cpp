/*
 * Draws numbers from an engine under its mutex, and reads the wall clock.
 */
#include "platform/random.hpp"

#include <chrono>

namespace platform {

std::int64_t Random::Int63() {
    std::lock_guard lock(mutex_);
    // The shift clears the top bit, so the cast cannot go negative.
    return static_cast<std::int64_t>(engine_() >> 1);
}

std::int64_t WallClockNanoseconds() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace platform
