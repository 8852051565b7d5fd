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

// At the bound on bodies' memory (here its least, 2 MiB, over four loops: the bound is the
// server's, whichever loops the bodies arrive on), a large body that needs more than three
// quarters of it is answered 503 with Retry-After and its connection closed, while a small one
// (an event of VK's) still finds room; the bodies holding the memory complete, and once they
// have, the large one fits.
TEST_F(ServerTest, ABodyBeyondTheMemoryForBodiesGets503) {
    tuned.BodyMemory = http::BODY_MEMORY_LEAST;
    start(http::Mode::Test, 4);
    const double refusedBefore =
        testsupport::MetricValue("cardbot_http_body_memory_refusals_total");

    // Two bodies, all but their last bytes sent: they hold about 1.4 MiB.
    struct Held {
        std::string Body;
        std::size_t First;  // sent before the others
        std::unique_ptr<Connection> Peer;
    };
    std::vector<Held> held;
    held.push_back({patterned(1024 * 1024), 900 * 1024, nullptr});
    held.push_back({patterned(400 * 1024), 400 * 1024 - 1, nullptr});
    std::size_t sent = 0;
    for (Held& h : held) {
        h.Peer = std::make_unique<Connection>(port);
        h.Peer->Send(headAnnouncing(h.Body.size()) + h.Body.substr(0, h.First));
        sent += h.First;
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return testsupport::MetricValue(BODY_MEMORY) >= static_cast<double>(sent); },
            10s));
    }

    // 512 KiB more do not fit beside them.
    const std::string large = headAnnouncing(512 * 1024) + std::string(512 * 1024, 'r');
    Connection refused(port);
    refused.Send(large);
    const auto no = refused.Read();
    ASSERT_TRUE(no);
    EXPECT_EQ(no->Status, 503u);
    EXPECT_EQ(no->Header("Retry-After"), "5");
    EXPECT_EQ(no->Header("Connection"), "close");
    EXPECT_TRUE(refused.EndsWithNothingMore());
    EXPECT_EQ(testsupport::MetricValue("cardbot_http_body_memory_refusals_total"),
              refusedBefore + 1);

    // An event of the usual size does.
    const auto small = exchangeOnce(port, Request("POST", "/callback/message", patterned(8000)));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->Status, 200u);

    for (Held& h : held) {
        h.Peer->Send(h.Body.substr(h.First));
        const auto done = h.Peer->Read();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->Status, 200u);
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(bodies.size(), 3u);
        EXPECT_TRUE(bodies[1] == held[0].Body && bodies[2] == held[1].Body);
    }
    // Their memory is back once their requests have ended; then the large body fits.
    ASSERT_TRUE(
        testsupport::Eventually([] { return testsupport::MetricValue(BODY_MEMORY) == 0; }, 10s));
    const auto fits = exchangeOnce(port, large);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->Status, 200u);
}

}  // namespace
}  // namespace servertest
