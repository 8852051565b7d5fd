#include "platform/notes/line_queue.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
using platform::notes::LineQueue;
using testsupport::PrintTo;

constexpr std::size_t RING = 4096;  // the smallest ring

// Record sizes, taken in turn: how records meet the end of the ring.
struct RingCase {
    const char* Name;
    std::vector<std::size_t> Sizes;
};

class LogRing : public testing::TestWithParam<RingCase> {};

// Every record reaches the output whole and in order while the ring wraps over and over: the
// writer hands runs of records to write(2) straight from the ring, so a run must end where the
// ring does. The producer queues at most three quarters of a ring before it waits for the writer
// to have taken them, so nothing is dropped (the output's size is no measure of that: a run is
// written before its space is given back), and its batches start at a different place in the
// ring, so that some of them cross its end. The writer takes them while they come, or a whole
// batch at once when it has been asleep.
TEST_P(LogRing, EveryRecordIsWrittenWholeAndInOrder) {
    const auto& sizes = GetParam().Sizes;
    testsupport::Capture out;
    std::string expected;
    {
        LineQueue queue(out.Fd(), 1, RING);
        std::size_t queued = 0;  // bytes since the last flush
        for (std::size_t i = 0; i < 4000; ++i) {
            std::string record = "record " + std::to_string(i) + " ";
            record.resize(sizes[i % sizes.size()] - 1, '.');
            record.push_back('\n');
            if (queued + record.size() > RING * 3 / 4) {
                ASSERT_TRUE(queue.Flush(10s)) << "record " << i;
                queued = 0;
            }
            ASSERT_TRUE(queue.Push(0, record)) << "record " << i;
            queued += record.size();
            expected += record;
        }
        EXPECT_TRUE(queue.Close(10s));
    }
    EXPECT_EQ(out.Text(), expected);
}

INSTANTIATE_TEST_SUITE_P(All, LogRing,
                         testing::Values(RingCase{"EndingExactlyAtTheRingsEnd",
                                                  {64}},  // 64 of them fill it
                                         RingCase{"SkippingTheRestOfTheRing", {100}},
                                         RingCase{"OfMixedLengths", {64, 96, 100, 160, 200, 61}}),
                         testsupport::CaseName());

}  // namespace
