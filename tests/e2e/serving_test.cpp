// The shipped binary as an operator runs it behind a load balancer: on the address it is told,
// with its admin listener beside it, within its connection cap, and stopping within its bound
// whatever it is doing. A real redis-server on localhost:6379 and one fake proxy that plays VK,
// Scryfall and the store, all inside a private network namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>

#include "cardsinfo/hostile_pages.hpp"
#include "e2e/hosts.hpp"
#include "e2e/namespace.hpp"
#include "e2e/process.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/fake_proxy.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"

namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ExitedWith;
using testsupport::PrintTo;
using testsupport::STORE_HOST;
using testsupport::VK_HOST;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr std::uint16_t ADMIN_PORT = 9180;  // the admin listener's default, on 127.0.0.1

std::string messageNew(std::int64_t peer) {
    return R"({"type":"message_new","object":{"text":"Lightning Bolt","peer_id":)" +
           std::to_string(peer) + R"(},"group_id":4242,"secret":"e2e-secret"})";
}

const std::string CONFIRMATION = R"({"type":"confirmation","group_id":4242,"secret":"e2e-secret"})";

// A store page that takes the parser minutes: each unclosed <div> makes it search every element
// still open (quadratic), and the page is well under the client's body bound.
std::string slowPage() { return "<html><body>" + testsupport::NestedDivsPage(100'000); }

bool refused(std::uint16_t port) { return testsupport::ConnectErrno(port) == ECONNREFUSED; }

class Serving : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(6379);
    }

    // The bot with its settings and `more`, listening on `port`; with `files`, under that
    // RLIMIT_NOFILE, soft and hard (set by prlimit, which then becomes the bot).
    void startBot(const std::vector<std::string>& more = {}, std::uint16_t port = 80,
                  int files = 0) {
        const auto environment =
            testsupport::BotEnvironment(testsupport::E2eBotSettings(proxy_.Url(), more));
        if (files > 0) {
            const std::string limit = "--nofile=" + std::to_string(files);
            bot_.emplace("/usr/bin/prlimit", std::vector<std::string>{limit, CARDBOT_BINARY},
                         environment, -1, err_.Fd());
        } else {
            bot_.emplace(CARDBOT_BINARY, std::vector<std::string>{}, environment, -1, err_.Fd());
        }
        ASSERT_TRUE(testsupport::WaitForListener(port, *bot_)) << err_.Text();
    }

    std::size_t requestsTo(std::string_view host) const {
        return testsupport::RequestsTo(proxy_, host).size();
    }

    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == VK_HOST) return Reply::Json(R"({"response":1})");
        if (host == STORE_HOST) {
            Reply page;
            page.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
            page.Body = slowStore_ ? slowPage() : testsupport::ResultsPage(3, "Lightning Bolt");
            return stalledStore_ ? page.WithAction(Reply::Mode::NeverAnswer) : page;
        }
        return Reply::Json(testsupport::CardJson("Lightning Bolt", "normal"));
    }

    std::atomic<bool> slowStore_{false};
    std::atomic<bool> stalledStore_{false};  // the page never comes: only time-outs end the wait
    fakes::FakeProxy proxy_{{.TerminateTls = true, .Threads = 4},
                            [this](const RecordedRequest& r) { return route(r); }};
    std::optional<testsupport::RedisServer> redis_;
    testsupport::Capture err_;
    std::optional<testsupport::Process> bot_;  // last: stopped before the fakes go
};

// CARDBOT_LISTEN moves the callback; the admin listener answers on its own address, and its
// routes are not on the public port.
TEST_F(Serving, OnTheAddressItIsToldWithTheAdminListenerBeside) {
    // Whole seconds: the kernel's boot time, which the start time is counted from, is one.
    const double launched = std::floor(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    ASSERT_NO_FATAL_FAILURE(startBot({"CARDBOT_LISTEN=:8080"}, 8080));
    EXPECT_TRUE(
        Eventually([&] { return err_.Text().find("cardbot: serving ") != std::string::npos; }, 5s));
    EXPECT_NE(err_.Text().find(" in test mode: callback listener :8080, admin listener "
                               "127.0.0.1:9180, intake callback, prices store, redis "
                               "redis://localhost:6379/0\n"),
              std::string::npos)
        << err_.Text();
    EXPECT_TRUE(refused(80));
    {
        testsupport::Connection c(8080);
        c.Send(testsupport::Request("POST", "/callback/message", CONFIRMATION));
        const auto reply = c.Read();
        ASSERT_TRUE(reply) << err_.Text();
        EXPECT_EQ(reply->Body, "e2e-confirm");
        // A body over the bound: refused before any handler, still an event on the page.
        c.Send(testsupport::Request("POST", "/callback/message", std::string((1u << 20) + 1, 'x')));
        const auto tooLarge = c.Read();
        ASSERT_TRUE(tooLarge);
        EXPECT_EQ(tooLarge->Status, 413u);
    }

    const auto health = testsupport::Get(ADMIN_PORT, "/healthz");
    ASSERT_TRUE(health) << err_.Text();
    EXPECT_EQ(health->Status, 200u);
    EXPECT_EQ(health->Body, "ok");

    // Ready once the probe has had its PONG.
    std::optional<testsupport::Reply> ready;
    EXPECT_TRUE(Eventually(
        [&] {
            ready = testsupport::Get(ADMIN_PORT, "/readyz");
            return ready && ready->Status == 200;
        },
        10s))
        << (ready ? ready->Body : "no answer");
    EXPECT_EQ(ready->Body, "ok");

    const auto metrics = testsupport::Get(ADMIN_PORT, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->Status, 200u);
    EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(
        metrics->Body.find("cardbot_http_requests_total{listener=\"public\",code=\"200\"} 1\n"),
        std::string::npos)
        << metrics->Body;
    EXPECT_NE(metrics->Body.find(
                  "cardbot_events_total{type=\"confirmation\",outcome=\"confirmation\"} 1\n"),
              std::string::npos)
        << metrics->Body;
    EXPECT_NE(
        metrics->Body.find("cardbot_events_total{type=\"unknown\",outcome=\"too_large\"} 1\n"),
        std::string::npos)
        << metrics->Body;
    EXPECT_TRUE(std::regex_search(metrics->Body,
                                  std::regex(R"(\nprocess_resident_memory_bytes [1-9][0-9]*\n)")))
        << metrics->Body;
    // The process's own start, not the scrape's nor the boot's.
    const double started = testsupport::ScrapedValue(ADMIN_PORT, "process_start_time_seconds");
    EXPECT_GE(started, launched - 1);
    EXPECT_LE(
        started,
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());

    for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
        const auto reply = testsupport::Get(8080, path);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, 404u) << path;
    }

    // Redis gone: not ready, with the reason; alive still.
    redis_->Stop();
    EXPECT_TRUE(Eventually(
        [&] {
            ready = testsupport::Get(ADMIN_PORT, "/readyz");
            return ready && ready->Status == 503;
        },
        10s));
    EXPECT_NE(ready->Body.find("redis"), std::string::npos) << ready->Body;
    EXPECT_EQ(testsupport::Get(ADMIN_PORT, "/healthz")->Status, 200u);

    bot_->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(bot_->Wait(15s), 0)) << err_.Text();
}

TEST_F(Serving, AdminListenerOff) {
    ASSERT_NO_FATAL_FAILURE(startBot({"CARDBOT_ADMIN_LISTEN=off"}));
    EXPECT_TRUE(refused(ADMIN_PORT));
    testsupport::Connection c(80);
    c.Send(testsupport::Request("POST", "/callback/message", CONFIRMATION));
    EXPECT_TRUE(c.Read());
}

// With every connection the cap allows held open (and hundreds more waiting in the backlog), a
// message accepted on one of them still gets its reply: the cap keeps descriptors for Redis and
// the outbound requests. Before, the held connections took every descriptor, and the reply's
// request to VK could not be opened.
TEST_F(Serving, AtTheCapAnAcceptedMessageStillGetsItsReply) {
    // A small descriptor limit, which the bot cannot raise: its cap is then half of it.
    constexpr int FILES = 256;
    ASSERT_NO_FATAL_FAILURE(startBot({}, 80, FILES));

    constexpr std::size_t OFFERED = 600;  // far beyond the cap, on every loop
    std::vector<std::unique_ptr<testsupport::Connection>> connections;
    for (std::size_t i = 0; i < OFFERED; ++i) {
        connections.push_back(std::make_unique<testsupport::Connection>(80));
        connections.back()->Send(testsupport::Request("POST", "/callback/message", CONFIRMATION));
    }
    // The ones accepted answer; the rest wait in the backlog.
    std::this_thread::sleep_for(2s);
    std::vector<pollfd> polls;
    for (const auto& c : connections) polls.push_back({c->Fd(), POLLIN, 0});
    ASSERT_GE(::poll(polls.data(), polls.size(), 0), 0);
    testsupport::Connection* accepted = nullptr;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < OFFERED; ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        ASSERT_TRUE(connections[i]->Read());
        ++answered;
        accepted = connections[i].get();
    }
    ASSERT_NE(accepted, nullptr) << err_.Text();
    EXPECT_LE(answered, FILES / 2 + 16) << "beyond the cap";
    EXPECT_GE(answered, FILES / 2 - FILES / 8) << "far below the cap: a loop had room";
    EXPECT_LT(answered, OFFERED);

    accepted->Send(testsupport::Request("POST", "/callback/message", messageNew(2000000001)));
    const auto ok = accepted->Read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Body, "ok");
    EXPECT_TRUE(Eventually([&] { return requestsTo(VK_HOST) == 1; }, 15s))
        << "the reply did not reach VK; " << err_.Text();

    // The admin listener has a cap of its own: a scrape still comes through.
    const auto metrics = testsupport::Get(ADMIN_PORT, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_TRUE(std::regex_search(
        metrics->Body,
        std::regex(R"(cardbot_http_accept_pauses_total\{listener="public"\} [1-9])")))
        << metrics->Body;
}

// Stopping while a search is held up: by a page that Gumbo would take minutes to parse (100,000
// nested divs; the parse gives up at its CPU bound), or by a store that never answers (the
// client would wait 40 s). The drain's bound (CARDBOT_DRAIN_TIMEOUT, 10 s here) holds for the
// whole process, and a second signal ends it at once. Before, the process waited for the parse
// (the pool's destructor), and the second signal did nothing.
struct StopCase {
    const char* Name;
    bool Stalled;  // the store never answers, else the slow page
    int Signals;
    std::chrono::milliseconds ExitWithin;  // generous
    std::size_t Replies;                   // that reach VK before the end
    const char* StopLine;  // the last line on standard error; none after a second signal
};

const StopCase STOP_CASES[] = {
    // The parse gives up after 2 s of CPU, within the drain: the user still gets a reply.
    {"AParseEndsWithinTheDrain", false, 1, 25s, 1,
     "cardbot: stopped after SIGTERM: every accepted search finished"},
    {"TheDrainsBoundHoldsForAStalledStore", true, 1, 25s, 0,
     "cardbot: stopped after SIGTERM: 1 search in flight abandoned, its reply unsent"},
    {"SecondSignalEndsAtOnce", false, 2, 3s, 0, nullptr},
};

class StopDuringASearch : public Serving, public testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringASearch, EndsWithStatusZero) {
    slowStore_ = !GetParam().Stalled;
    stalledStore_ = GetParam().Stalled;
    ASSERT_NO_FATAL_FAILURE(startBot({"CARDBOT_DRAIN_TIMEOUT=10"}));
    {
        testsupport::Connection c(80);
        c.Send(testsupport::Request("POST", "/callback/message", messageNew(77)));
        ASSERT_TRUE(c.Read());
    }
    ASSERT_TRUE(Eventually([&] { return requestsTo(STORE_HOST) == 1; }, 10s)) << err_.Text();
    std::this_thread::sleep_for(300ms);  // the page has arrived and is being parsed, or waited for

    bot_->Signal(SIGTERM);
    EXPECT_TRUE(Eventually([] { return refused(80); }, 1500ms)) << "still accepting";
    const auto ready = testsupport::Get(ADMIN_PORT, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->Status, 503u);
    EXPECT_NE(ready->Body.find("draining"), std::string::npos) << ready->Body;
    if (GetParam().Signals == 2) {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(bot_->Running()) << "did not drain";
        bot_->Signal(SIGINT);
    }
    EXPECT_TRUE(ExitedWith(bot_->Wait(GetParam().ExitWithin), 0)) << err_.Text();
    EXPECT_EQ(requestsTo(VK_HOST), GetParam().Replies);
    const std::string errors = err_.Text();
    if (GetParam().StopLine != nullptr) {
        EXPECT_TRUE(errors.ends_with(std::string(GetParam().StopLine) + "\n")) << errors;
    } else {
        EXPECT_EQ(errors.find("cardbot: stopped"), std::string::npos) << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(All, StopDuringASearch, testing::ValuesIn(STOP_CASES),
                         testsupport::CaseName());

}  // namespace
