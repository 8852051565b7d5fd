/*
 * Checks per-key rate limiting by passing in hand-made time points, so nothing sleeps.
 */
#include "platform/notes/throttle.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::notes::Throttle;

TEST(Throttle, OneNotePerKeyPerPeriodWithTheCountHeldBack) {
    Throttle throttle(60s);
    const Throttle::Clock::time_point start{};
    EXPECT_EQ(throttle.Admit(6, start + 1s), 0u);
    EXPECT_FALSE(throttle.Admit(6, start + 2s));
    EXPECT_FALSE(throttle.Admit(6, start + 60s));
    EXPECT_EQ(throttle.Admit(10, start + 3s), 0u) << "another key has its own period";
    // Exactly 60s after the admission at 1s; the refusals at 2s and 60s are the two counted.
    EXPECT_EQ(throttle.Admit(6, start + 61s), 2u);
    EXPECT_EQ(throttle.Admit(6, start + 200s), 0u);
}

}  // namespace
