// The addresses the server listens on, and the admin listener beside the public one.
#include "platform/http_server/server.hpp"

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_server/admin.hpp"
#include "platform/http_server/metrics.hpp"
#include "platform/metrics/registry.hpp"

#include "server_fixture.hpp"

namespace servertest {
namespace {

// --- addresses and the admin listener -------------------------------------------------------

TEST(ListenAddressText, AsTheSettingIsWritten) {
    EXPECT_EQ((http::ListenAddress{"", 80}.Text()), ":80");
    EXPECT_EQ((http::ListenAddress{"127.0.0.1", 8080}.Text()), "127.0.0.1:8080");
    EXPECT_EQ((http::ListenAddress{"::1", 8080}.Text()), "[::1]:8080");
}

struct AddressCase {
    const char* Name;
    std::string Host;
    bool V4;  // a client on 127.0.0.1 reaches it
    bool V6;  // a client on ::1 reaches it
};

const AddressCase ADDRESS_CASES[] = {
    {"Everywhere", "", true, true},
    {"AllIpv6IsEverywhere", "::", true, true},
    {"Ipv4Loopback", "127.0.0.1", true, false},
    {"Ipv6Loopback", "::1", false, true},
};

class BoundAddress : public ServerTest, public testing::WithParamInterface<AddressCase> {};

TEST_P(BoundAddress, IsWhereItAnswers) {
    listenOn->Host = GetParam().Host;
    start();
    for (const bool v6 : {false, true}) {
        const bool want = v6 ? GetParam().V6 : GetParam().V4;
        bool answered = false;
        try {
            Connection c(port, v6);
            c.Send(Request("POST", "/callback/message", "{}"));
            answered = c.Read().has_value();
        } catch (const std::runtime_error&) {
            answered = false;  // refused
        }
        EXPECT_EQ(answered, want) << (v6 ? "::1" : "127.0.0.1");
    }
}

INSTANTIATE_TEST_SUITE_P(All, BoundAddress, testing::ValuesIn(ADDRESS_CASES),
                         testsupport::CaseName());

class AdminTest : public ServerTest {
protected:
    void SetUp() override { tuned.Admin = http::ListenAddress{"127.0.0.1", 0}; }

    std::optional<testsupport::Reply> admin(const std::string& path) {
        return exchangeOnce(server->AdminPort(), Request("GET", path));
    }
};

TEST_F(AdminTest, AnswersOnItsOwnAddressOnly) {
    start();
    ASSERT_NE(server->AdminPort(), 0);
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
    log.WaitForLines(1);

    const auto metrics = admin("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->Status, 200u);
    EXPECT_EQ(metrics->Header("Content-Type"), std::string(platform::metrics::CONTENT_TYPE));
    EXPECT_TRUE(std::regex_search(
        metrics->Body,
        std::regex(R"(cardbot_http_requests_total\{listener="public",code="200"\} [1-9])")))
        << metrics->Body;
    EXPECT_NE(metrics->Body.find("cardbot_http_open_connections{listener=\"admin\"} 1"),
              std::string::npos)
        << "the scrape's own connection";
    // The callback's time, as VK waits for it, on the page; admin requests have their own.
    EXPECT_TRUE(std::regex_search(
        metrics->Body,
        std::regex(R"(cardbot_http_request_duration_seconds_count\{listener="public"\} [1-9])")))
        << metrics->Body;

    const auto health = admin("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Status, 200u);
    EXPECT_EQ(health->Body, "ok");

    const auto ready = admin("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->Status, 200u);
    EXPECT_EQ(ready->Body, "ok");

    // Every failing check has its line, named, in the order the checks were added; a check that
    // passes has none. The page says the same, check by check.
    platform::metrics::Scope scope;
    checks.Expose(scope);
    struct Step {
        const char* Redis;
        const char* Vk;
        unsigned Status;
        const char* Body;
        const char* Page;  // the two series of cardbot_not_ready, redis first
    };
    const Step steps[] = {
        {"no answer to PING within 1 s", "", 503, "redis: no answer to PING within 1 s",
         "cardbot_not_ready{check=\"redis\"} 1\ncardbot_not_ready{check=\"vk\"} 0\n"},
        {"no answer to PING yet", "VK_TOKEN is unset or empty", 503,
         "redis: no answer to PING yet\nvk: VK_TOKEN is unset or empty",
         "cardbot_not_ready{check=\"redis\"} 1\ncardbot_not_ready{check=\"vk\"} 1\n"},
        {"", "", 200, "ok",
         "cardbot_not_ready{check=\"redis\"} 0\ncardbot_not_ready{check=\"vk\"} 0\n"},
    };
    for (const Step& step : steps) {
        setReadiness(step.Redis, step.Vk);
        const auto answer = admin("/readyz");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status, step.Status) << step.Body;
        EXPECT_EQ(answer->Body, step.Body);
        const auto page = admin("/metrics");
        ASSERT_TRUE(page);
        EXPECT_NE(page->Body.find(step.Page), std::string::npos) << step.Body << "\n" << page->Body;
    }

    // Not on the public port, whose answers stay as they are; and not in the request log.
    for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
        const auto reply = exchangeOnce(port, Request("GET", path));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, 404u) << path;
        EXPECT_EQ(reply->Body, "404 page not found") << path;
    }
    // The callback and the three 404s of the public port; none of the admin requests.
    const auto lines = log.WaitForLines(5, 500ms);
    ASSERT_EQ(lines.size(), 4u) << log.Text();
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NE(lines[i].find("| 404 |"), std::string::npos);
}

// While the server drains, the public port is closed and the admin listener still answers:
// ready no longer, alive still.
TEST_F(AdminTest, DrainingIsNotReady) {
    route("POST", "spawn", spawning(1h));
    start(http::Mode::Test, 2, 30s);
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}")));
    server->Stop();
    ASSERT_TRUE(testsupport::Eventually([&] { return server->Draining(); }, 2s));
    const auto ready = admin("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->Status, 503u);
    EXPECT_EQ(ready->Body, http::NOT_READY_DRAINING);
    // A check failing meanwhile comes after the drain.
    setReadiness("", "VK_TOKEN is unset or empty");
    const auto both = admin("/readyz");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->Body,
              std::string(http::NOT_READY_DRAINING) + "\nvk: VK_TOKEN is unset or empty");
    const auto health = admin("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Status, 200u);
    const auto refused = [&] {
        try {
            Connection probe(port);
            return false;
        } catch (const std::runtime_error&) {
            return true;
        }
    };
    EXPECT_TRUE(testsupport::Eventually(refused, 2s)) << "the public port still accepts";
    server->Stop();  // the second ends at once
    EXPECT_FALSE(server->Wait());
}

// Without a public listener (an intake that reads its events itself) the loops serve the admin
// listener alone.
TEST_F(AdminTest, ServesWithoutAPublicListener) {
    listenOn.reset();
    start(http::Mode::Debug);
    EXPECT_EQ(port, 0);
    const auto health = admin("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Status, 200u);
    EXPECT_NE(err.Text().find("[cardbot-http] no public listener (2 event loops)"),
              std::string::npos)
        << err.Text();
    EXPECT_EQ(err.Text().find("listening for HTTP"), std::string::npos) << err.Text();
    server->Stop();
    EXPECT_FALSE(server->Wait());
}

// --- the admin listener under pressure -------------------------------------------------------

// A connection that says nothing holds a place of the admin listener for ADMIN_HEADER_TIMEOUT at
// most: the public listener's 30 s let about 75 silent local connections lock out a health check
// with a time-out of a few seconds.
TEST_F(AdminTest, ASilentConnectionIsClosedWithinItsShortHeadTimeout) {
    start();
    const auto& figures = http::detail::AdminMetrics();
    const std::uint64_t timedOut = figures.Timeouts[0].Value();
    Connection silent(server->AdminPort());
    EXPECT_TRUE(silent.EndsWithNothingMore(http::ADMIN_HEADER_TIMEOUT * 5))
        << "still open well after the admin listener's head time-out";
    EXPECT_EQ(figures.Timeouts[0].Value(), timedOut + 1);
}

// Each answer closes its connection, which then holds no place between a scraper's visits.
TEST_F(AdminTest, EachAnswerClosesItsConnection) {
    start();
    for (const char* path : {"/healthz", "/metrics", "/nope"}) {
        Connection c(server->AdminPort());
        c.Send(Request("GET", path) + Request("GET", path));
        const auto reply = c.Read();
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->Header("Connection"), "close") << path;
        EXPECT_TRUE(c.EndsWithNothingMore()) << path << ": the second request was served";
    }
}

// At the cap, a new connection takes the place of the oldest one still waiting for its request:
// /healthz answers while more silent connections than the cap are held (their head time-out
// lengthened here, so that only the room made at the cap lets it in).
TEST_F(AdminTest, HealthzAnswersAtTheCap) {
    tuned.AdminHeaderTimeout = 1h;
    start();
    const std::uint16_t adminPort = server->AdminPort();
    const auto& figures = http::detail::AdminMetrics();
    const std::uint64_t evicted = figures.Evicted.Value();
    std::vector<std::unique_ptr<Connection>> silent;
    for (std::size_t i = 0; i < http::ADMIN_MAX_CONNECTIONS + 11; ++i) {
        silent.push_back(std::make_unique<Connection>(adminPort));
    }
    const auto health = exchangeOnce(adminPort, Request("GET", "/healthz"));
    ASSERT_TRUE(health) << "no answer at the cap";
    EXPECT_EQ(health->Status, 200u);
    EXPECT_EQ(health->Body, "ok");
    EXPECT_GE(figures.Evicted.Value(), evicted + 12) << "the 11 beyond the cap and the check";
    // The oldest went first.
    EXPECT_TRUE(silent.front()->EndsWithNothingMore());
}

// A scrape reads the figures, the process's open files among them (a listing of /proc/self/fd,
// long with many connections), on the admin listener's own loop: never on a loop that serves
// callbacks, whose requests would wait behind it.
TEST_F(AdminTest, TheScrapeRunsOffTheCallbackLoops) {
    route("POST", "spawn", spawning(0ms));
    start(http::Mode::Test, 1);
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}")));
    std::mutex readMutex;
    std::thread::id readOn;
    platform::metrics::Scope scope;
    scope.Gauge("cardbot_test_scrape_thread", "Where the scrape reads its figures.", [&] {
        std::lock_guard lock(readMutex);
        readOn = std::this_thread::get_id();
        return 1.0;
    });
    ASSERT_TRUE(admin("/metrics"));
    std::lock_guard lock(readMutex);
    EXPECT_NE(readOn, std::thread::id());
    EXPECT_NE(readOn, handlerThread) << "the scrape ran on the callback's loop";
}

TEST_F(AdminTest, ItsPortTakenIsAFailureToStart) {
    start();
    const std::uint16_t taken = server->AdminPort();
    http::ServerOptions options;
    options.Mode = http::Mode::Release;
    options.Notes = &err.Sink();
    options.HandleSignals = false;
    options.Admin = http::ListenAddress{"127.0.0.1", taken};
    http::Server second(options);
    const auto started = second.Start(0);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), boost::asio::error::address_in_use);
    EXPECT_NE(err.Text().find("cannot listen on 127.0.0.1:" + std::to_string(taken) +
                              " (admin): Address already in use"),
              std::string::npos)
        << err.Text();
}

}  // namespace
}  // namespace servertest
