// Connections that cannot starve the server: bursts, what an idle connection keeps, the cap on
// connections and the time-outs of each phase.
#include "platform/http_server/server.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/http_server/connection.hpp"
#include "platform/http_server/metrics.hpp"
#include "platform/http_server/server_test_peer.hpp"

#include "server_fixture.hpp"

namespace servertest {
namespace {

// A burst of connections at once, spread over the loops by SO_REUSEPORT: every one is served.
TEST_F(ServerTest, BurstOfConnections) {
    start(http::Mode::Test, 4);
    constexpr int n = 300;
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < n; ++i) connections.push_back(std::make_unique<Connection>(port));
    for (auto& c : connections) c->Send(Request("POST", "/callback/message", "{}"));
    int answered = 0;
    for (auto& c : connections) {
        const auto reply = c->Read();
        answered += reply && reply->Status == 200 ? 1 : 0;
    }
    EXPECT_EQ(answered, n);
}

// --- connections that cannot starve the server ----------------------------------------------

// A request with a 60 KiB path (or a 60 KiB query that the echo route writes back) grows its
// connection's read buffer, path buffers, response and output to that size; before the fix they
// stayed so for the connection's life, about 200 KB per idle connection. Once answered, what the
// connections keep is back to a few KiB each.
TEST_F(ServerTest, LongRequestsLeaveIdleConnectionsSmall) {
    start(http::Mode::Test, 2);
    constexpr std::size_t CONNECTIONS = 40;
    const std::string longPath = "/" + std::string(60u << 10, 'p');
    std::vector<std::unique_ptr<Connection>> connections;
    for (std::size_t i = 0; i < CONNECTIONS; ++i) {
        auto& c = connections.emplace_back(std::make_unique<Connection>(port));
        c->Send(i % 2 == 0 ? Request("GET", longPath)
                           : Request("POST", "/callback/message?" + longPath.substr(1)));
        const auto reply = c->Read();
        ASSERT_TRUE(reply) << "connection " << i << ": " << err.Text();
        EXPECT_EQ(reply->Status, i % 2 == 0 ? 404u : 200u);
    }
    const std::size_t retained = http::ServerTestPeer::RetainedConnectionBytes(*server);
    EXPECT_LT(retained, CONNECTIONS * 3 * http::detail::KEPT_BUFFER_BYTES)
        << retained / CONNECTIONS << " bytes per idle connection";
    // The connections still serve, with what they kept.
    for (auto& c : connections) {
        c->Send(Request("POST", "/callback/message", "{}"));
        EXPECT_TRUE(c->Read());
    }
}

// At the cap (here 3 connections on one loop) the server stops accepting: a fourth connection
// is completed by the kernel but not served until one of the three closes.
TEST_F(ServerTest, AtTheCapAConnectionWaitsUntilOneCloses) {
    tuned.MaxConnections = 3;
    start(http::Mode::Test, 1);
    EXPECT_EQ(http::ServerTestPeer::ConnectionCap(*server), 3u);
    const auto& metrics = http::detail::PublicMetrics();
    const std::uint64_t pausedBefore = metrics.Paused.Value();
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i) {
        auto& c = held.emplace_back(std::make_unique<Connection>(port));
        c->Send(Request("POST", "/callback/message", "{}"));
        ASSERT_TRUE(c->Read());
    }
    Connection waiting(port);
    waiting.Send(Request("POST", "/callback/message?waiting", "{}"));
    EXPECT_FALSE(waiting.Read(false, 500ms)) << "served beyond the cap";
    EXPECT_GT(metrics.Paused.Value(), pausedBefore);
    held.pop_back();  // one closes
    const auto reply = waiting.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "handled /callback/message ?waiting");
    // The cap still holds for the next one.
    Connection fifth(port);
    fifth.Send(Request("POST", "/callback/message", "{}"));
    EXPECT_FALSE(fifth.Read(false, 300ms));
}

// Without a cap given, the public listener keeps a reserve of descriptors for the rest of the
// process (outbound requests, Redis, the admin listener).
TEST_F(ServerTest, TheCapKeepsAReserveOfDescriptors) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    start(http::Mode::Test, 2);
    const std::size_t files = limit.rlim_cur;
    const std::size_t reserve =
        http::RESERVED_FDS + 2 * http::RESERVED_FDS_PER_LOOP + http::ADMIN_MAX_CONNECTIONS;
    EXPECT_EQ(http::ServerTestPeer::ConnectionCap(*server),
              files >= 2 * reserve ? files - reserve : files / 2);
}

// The bounds, shortened: what a peer that is too slow in each phase gets (the connection ends
// with nothing sent), and the time-out it counts as.
struct SlowPeerCase {
    const char* Name;
    std::string Sent;    // then nothing more
    bool AnsweredFirst;  // one reply comes before the connection ends
    std::size_t Kind;    // in ListenerMetrics::Timeouts: header, idle, body
};

const SlowPeerCase SLOW_PEER_CASES[] = {
    {"SilentFromTheStart", "", false, 0},
    {"HeadNeverEnds", "POST /callback/message HTTP/1.1\r\nHost: t\r\n", false, 0},
    {"IdleAfterARequest", Request("POST", "/callback/message", "{}"), true, 1},
    {"NextHeadNeverEnds", Request("POST", "/callback/message", "{}") + "POST /callback", true, 0},
    {"BodyNeverEnds",
     "POST /callback/message HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"a\":", false, 2},
};

class SlowPeer : public ServerTest, public testing::WithParamInterface<SlowPeerCase> {};

TEST_P(SlowPeer, IsCutOff) {
    tuned.HeaderTimeout = 300ms;
    tuned.IdleTimeout = 400ms;
    tuned.IoTimeout = 300ms;
    start();
    const auto& counter = http::detail::PublicMetrics().Timeouts[GetParam().Kind];
    const std::uint64_t before = counter.Value();
    Connection c(port);
    if (!GetParam().Sent.empty()) c.Send(GetParam().Sent);
    if (GetParam().AnsweredFirst) {
        EXPECT_TRUE(c.Read());
    }
    EXPECT_TRUE(c.EndsWithNothingMore(5s));
    EXPECT_TRUE(testsupport::Eventually([&] { return counter.Value() > before; }, 2s));
}

INSTANTIATE_TEST_SUITE_P(All, SlowPeer, testing::ValuesIn(SLOW_PEER_CASES),
                         testsupport::CaseName());

// The idle bound is not the head's: a keep-alive connection that waits longer than the head's
// bound between requests, but less than the idle bound, is still served; so is one that keeps
// sending requests for longer than either bound.
TEST_F(ServerTest, BoundsApplyPerPhase) {
    tuned.HeaderTimeout = 200ms;
    tuned.IdleTimeout = 1500ms;
    start();
    Connection c(port);
    c.Send(Request("POST", "/callback/message", "{}"));
    ASSERT_TRUE(c.Read());
    std::this_thread::sleep_for(600ms);  // three head bounds, within the idle one
    c.Send(Request("POST", "/callback/message", "{}"));
    ASSERT_TRUE(c.Read());
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        c.Send(Request("POST", "/callback/message", "{}"));
        ASSERT_TRUE(c.Read()) << "request " << i;
    }
}

// A peer that stops reading a large reply: the send bound ends it, listed as a lost reply.
TEST_F(ServerTest, AReplyNotTakenIsCutOff) {
    route("GET", "big", [](http::Exchange& c) {
        c.WriteText(200, "application/octet-stream", std::string(64u << 20, 'x'));
    });
    tuned.IoTimeout = 300ms;
    start();
    Connection c(port);
    c.Send(Request("GET", "/big"));
    const auto lines = log.WaitForLines(2, 10s);
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "[cardbot-http] reply lost: the peer did not take the reply in time");
}

}  // namespace
}  // namespace servertest
