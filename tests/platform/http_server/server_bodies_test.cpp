// What request bodies cost the server: memory as their bytes arrive, not as their heads announce,
// and a bound on what all of them hold at once.
#include "platform/http_server/server.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/allocated_bytes.hpp"
#include "support/metrics_page.hpp"

#include "server_fixture.hpp"

namespace servertest {
namespace {

constexpr const char* BODY_MEMORY = "cardbot_http_body_memory_bytes";

// A body whose every byte says where it stands, so that a piece copied to the wrong place or lost
// in a growth shows.
std::string patterned(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return body;
}

std::string headAnnouncing(std::size_t length) {
    return "POST /callback/message HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// A head announcing 1 MiB, then a few bytes and nothing more: the server reserved the whole
// announced length at once and held it for the body's time-out, so that 612 KB of such heads
// filled a 4 GiB address space. What the bodies now hold is what their peers sent, about.
TEST_F(ServerTest, AnAnnouncedLengthReservesNothingUntilItsBytesCome) {
    start(http::Mode::Test, 1);
    constexpr std::size_t PEERS = 64;
    constexpr std::size_t SENT = 16;  // body bytes from each
    const std::size_t before = testsupport::AllocatedBytes();
    std::vector<std::unique_ptr<Connection>> peers;
    for (std::size_t i = 0; i < PEERS; ++i) {
        auto& c = peers.emplace_back(std::make_unique<Connection>(port));
        c->Send(headAnnouncing(http::MAX_BODY) + std::string(SENT, 'x'));
    }
    // One loop takes its connections in the order they came, each reading what it was sent
    // before the next: once this one is answered, every head above has been read with its bytes.
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
    const std::size_t grown = testsupport::AllocatedBytes() - before;
    // The connections themselves (their frames and buffers) cost a few KiB each; the heads' 64 MiB
    // must not be there.
    EXPECT_LT(grown, PEERS * 64 * 1024) << grown / PEERS << " bytes per connection";
    EXPECT_GT(testsupport::MetricValue(BODY_MEMORY), 0);
    EXPECT_LE(testsupport::MetricValue(BODY_MEMORY), static_cast<double>(PEERS * 2 * SENT));

    // Given back as the requests end, here with their peers going.
    peers.clear();
    EXPECT_TRUE(
        testsupport::Eventually([] { return testsupport::MetricValue(BODY_MEMORY) == 0; }, 10s));
}

// A body that arrives in many reads grows many times; it must come out as it was sent.
struct GrowthCase {
    const char* Name;
    bool Chunked;
};

const GrowthCase GROWTH_CASES[] = {{"ByLength", false}, {"Chunked", true}};

class BodyGrowth : public ServerTest, public testing::WithParamInterface<GrowthCase> {};

TEST_P(BodyGrowth, KeepsEveryByteInPlace) {
    start(http::Mode::Test, 1);
    const std::string body = patterned(300 * 1024 + 17);
    std::string request;
    if (GetParam().Chunked) {
        request =
            "POST /callback/message HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 5000) {
            const std::string piece = body.substr(at, 5000);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            request.append(size).append(piece).append("\r\n");
        }
        request += "0\r\n\r\n";
    } else {
        request = headAnnouncing(body.size()) + body;
    }
    const auto reply = exchangeOnce(port, request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0] == body) << "the body came out changed";
}

INSTANTIATE_TEST_SUITE_P(All, BodyGrowth, testing::ValuesIn(GROWTH_CASES), testsupport::CaseName());

// At the bound on bodies' memory (here 1 MiB, one loop), a body that needs more is answered 503
// with Retry-After and its connection closed; the body holding the memory completes, and once it
// has, the next body fits again.
TEST_F(ServerTest, ABodyBeyondTheMemoryForBodiesGets503) {
    tuned.BodyMemory = http::MAX_BODY;
    start(http::Mode::Test, 1);
    const double refusedBefore =
        testsupport::MetricValue("cardbot_http_body_memory_refusals_total");

    // Most of a 768 KiB body, which then holds at least what came of it.
    constexpr std::size_t HOLDER = 768 * 1024;
    constexpr std::size_t FIRST = 600 * 1024;
    const std::string held = patterned(HOLDER);
    Connection holder(port);
    holder.Send(headAnnouncing(HOLDER) + held.substr(0, FIRST));
    ASSERT_TRUE(testsupport::Eventually(
        [] { return testsupport::MetricValue(BODY_MEMORY) >= FIRST; }, 10s));

    // 512 KiB more do not fit beside it.
    Connection refused(port);
    refused.Send(headAnnouncing(512 * 1024) + std::string(512 * 1024, 'r'));
    const auto no = refused.Read();
    ASSERT_TRUE(no);
    EXPECT_EQ(no->Status, 503u);
    EXPECT_EQ(no->Header("Retry-After"), "5");
    EXPECT_EQ(no->Header("Connection"), "close");
    EXPECT_TRUE(refused.EndsWithNothingMore());
    EXPECT_EQ(testsupport::MetricValue("cardbot_http_body_memory_refusals_total"),
              refusedBefore + 1);
    EXPECT_EQ(calls.load(), 0);

    holder.Send(held.substr(FIRST));
    const auto done = holder.Read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Status, 200u);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_TRUE(bodies[0] == held);
    }
    // The holder's memory is back once its request has ended; then the same 512 KiB fit.
    ASSERT_TRUE(
        testsupport::Eventually([] { return testsupport::MetricValue(BODY_MEMORY) == 0; }, 10s));
    const auto fits = exchangeOnce(port, headAnnouncing(512 * 1024) + std::string(512 * 1024, 'f'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->Status, 200u);
}

}  // namespace
}  // namespace servertest
