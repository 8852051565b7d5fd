#include "platform/notes/line_queue.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
using platform::notes::LineQueue;
using testsupport::PrintTo;

constexpr std::size_t RING = 4096;  // the smallest ring

std::size_t writtenBytes(const testsupport::Capture& out) {
    struct stat st {};
    return ::fstat(out.Fd(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// Record sizes, taken in turn: how records meet the end of the ring.
struct RingCase {
    const char* Name;
    std::vector<std::size_t> Sizes;
};

class LogRing : public testing::TestWithParam<RingCase> {};

// Every record reaches the output whole and in order while the ring wraps over and over: the
// writer hands runs of records to write(2) straight from the ring, so a run must end where the
// ring does. The producer keeps at most half a ring queued, so nothing is dropped.
TEST_P(LogRing, EveryRecordIsWrittenWholeAndInOrder) {
    const auto& sizes = GetParam().Sizes;
    testsupport::Capture out;
    std::string expected;
    {
        LineQueue queue(out.Fd(), 1, RING);
        for (std::size_t i = 0; i < 4000; ++i) {
            std::string record = "record " + std::to_string(i) + " ";
            record.resize(sizes[i % sizes.size()] - 1, '.');
            record.push_back('\n');
            while (expected.size() - writtenBytes(out) > RING / 2) std::this_thread::yield();
            ASSERT_TRUE(queue.Push(0, record)) << "record " << i;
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
