// The composition root at work, in process, against loopback fakes of VK, Scryfall and the store
// and a real redis-server: the durable queue between the endpoint and the search, and a stop
// that gives up at its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/query.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"
#include "support/vk_answers.hpp"

namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr std::int64_t GROUP = 123;
constexpr std::string_view SECRET = "s3cr3t";
const std::string STREAM = "cardbot:queue:123";

std::string messageNew(std::string_view eventId, std::int64_t peer) {
    return R"({"group_id":123,"type":"message_new","event_id":")" + std::string(eventId) +
           R"(","object":{"message":{"peer_id":)" + std::to_string(peer) +
           R"(,"text":"Lightning Bolt"}},"secret":"s3cr3t"})";
}

class AtWork : public testing::Test {
protected:
    // A bot on a free loopback port with the queue as `queue` says and the drain `drain`; every
    // outside service one of the fakes.
    void start(config::EventQueue queue, std::chrono::seconds drain = 45s) {
        config::Settings settings;
        settings.Mode = platform::http::Mode::Test;
        settings.Listen = {"127.0.0.1", 0};
        settings.AdminListen = std::nullopt;
        settings.Redis.Host = "127.0.0.1";
        settings.Redis.Port = redis_.Port();
        settings.Queue = queue;
        settings.DrainTimeout = drain;
        const Endpoints to{
            .VkApi = vk_.Origin(), .Scryfall = scryfall_.Origin(), .Store = store_.Origin()};
        bot_.emplace(
            settings, to,
            app::Overrides{.RequestTimeout = 10s,
                           .Unpaced = true,
                           .Notes = &notes_.Sink(),
                           .LogFd = log_.Fd(),
                           .LoopThreads = 2,
                           .HandleSignals = false,
                           .RaiseFileLimit = false,
                           .Callback = vk::EndpointConfig{std::string(SECRET), GROUP, ""}});
        const auto port = bot_->Start();
        ASSERT_TRUE(port);
        port_ = *port;
    }

    std::optional<testsupport::Reply> post(const std::string& body) {
        testsupport::Connection c(port_);
        c.Send(testsupport::Request("POST", "/callback/message", body));
        return c.Read();
    }

    std::int64_t run(const std::vector<std::string>& command) {
        testsupport::RedisCli cli(redis_.Port());
        return cli.Run(command).Integer;
    }

    testsupport::CliReply eval(const std::string& script, const std::string& arg = "") {
        testsupport::RedisCli cli(redis_.Port());
        return cli.Run({"EVAL", script, "1", STREAM, arg});
    }
    // A field of the stream's first entry; "" when it has none.
    std::string field(const std::string& name) {
        return eval(
                   "local e = redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', 1)[1][2] "
                   "for i = 1, #e, 2 do if e[i] == ARGV[1] then return e[i + 1] end end "
                   "return ''",
                   name)
            .Text;
    }

    const std::string caFile_ = fakes::TrustTestCa();  // first: the bot's clients read it
    testsupport::RedisServer redis_;
    fakes::FakeServer scryfall_{{.Tls = true}, [](const RecordedRequest&) {
                                    return Reply::Json(testsupport::CardJson("Lightning Bolt"));
                                }};
    fakes::FakeServer store_{
        {}, [](const RecordedRequest&) { return Reply::Text(testsupport::ResultsPage(1)); }};
    fakes::FakeServer vk_{{.Tls = true},
                          [](const RecordedRequest&) { return testsupport::VkAccepted(); }};
    testsupport::CapturedNotes notes_;  // outlives the bot, which writes there
    testsupport::Capture log_;
    std::optional<app::Bot> bot_;  // last: its loops end before the fakes go
    std::uint16_t port_ = 0;
};

// With the queue, "ok" comes once the event is in the stream, with the random_id its reply is
// then sent with; a repeat is answered "ok" and adds nothing.
TEST_F(AtWork, TheQueueHoldsTheEventBeforeItIsAnsweredAndItsReplyGoesWithItsRandomId) {
    ASSERT_NO_FATAL_FAILURE(start(config::EventQueue::Redis));
    const auto reply = post(messageNew("a1", 7));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200u);
    EXPECT_EQ(reply->Body, "ok");
    EXPECT_EQ(run({"XLEN", STREAM}), 1) << "answered before the stream had it";

    ASSERT_TRUE(Eventually([&] { return vk_.RequestCount() == 1; }, 10s)) << notes_.Text();
    const std::string randomId = testsupport::QueryValue(vk_.Requests()[0].Target, "random_id");
    EXPECT_EQ(field("random_id"), randomId);
    EXPECT_EQ(field("peer_id"), "7");
    EXPECT_EQ(field("event_id"), "a1");
    EXPECT_EQ(field("text"), "Lightning Bolt");
    EXPECT_EQ(run({"EXISTS", "cardbot:event:123:a1"}), 1);

    const auto again = post(messageNew("a1", 7));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Body, "ok");
    EXPECT_EQ(run({"XLEN", STREAM}), 1);
    EXPECT_TRUE(Eventually([&] { return bot_->Accepted().SearchesInFlight() == 0; }, 10s));
    EXPECT_EQ(vk_.RequestCount(), 1u);
}

struct GiveUpCase {
    const char* Name;
    config::EventQueue Queue;
};

class GivingUp : public AtWork, public testing::WithParamInterface<GiveUpCase> {};

// A store that never answers holds the searches past the drain's bound (1 s): the stop gives up
// on them. Without the queue, their events are forgotten (a delivery VK makes again is taken);
// with it, the entries are handed back, claimable by any instance at once. The stop line says
// which.
TEST_P(GivingUp, AtTheBoundWhatIsLeftIsNotDroppedUnseen) {
    store_.SetHandler(
        [](const RecordedRequest&) { return Reply().WithAction(Reply::Mode::NeverAnswer); });
    ASSERT_NO_FATAL_FAILURE(start(GetParam().Queue, 1s));
    for (const char* id : {"b1", "b2"}) {
        const auto reply = post(messageNew(id, 8));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Body, "ok");
    }
    ASSERT_TRUE(Eventually([&] { return store_.RequestCount() == 2; }, 10s)) << notes_.Text();
    bot_->Stop();
    EXPECT_FALSE(bot_->Wait());

    const bool queued = GetParam().Queue == config::EventQueue::Redis;
    const std::int64_t remembered = queued ? 1 : 0;
    EXPECT_EQ(run({"EXISTS", "cardbot:event:123:b1"}), remembered);
    EXPECT_EQ(run({"EXISTS", "cardbot:event:123:b2"}), remembered);
    const std::string stopLine =
        queued ? "stopped after a stop request: 2 searches in flight abandoned, handed back to the "
                 "queue for another instance"
               : "stopped after a stop request: 2 searches in flight abandoned, their replies "
                 "unsent; their events forgotten, so that VK's next delivery of one is taken";
    EXPECT_NE(notes_.Text().find(stopLine), std::string::npos) << notes_.Text();
    if (queued) {
        // Handed back with the claim time as its idle time: the next claim of any instance
        // takes them.
        EXPECT_EQ(eval("return #redis.call('XPENDING', KEYS[1], 'cardbot', '-', '+', 10)").Integer,
                  2);
        EXPECT_GE(eval("local least = -1 for _, p in ipairs(redis.call('XPENDING', KEYS[1], "
                       "'cardbot', '-', '+', 10)) do if least < 0 or p[3] < least then least = "
                       "p[3] end end return least")
                      .Integer,
                  60'000);
    }
}

INSTANTIATE_TEST_SUITE_P(All, GivingUp,
                         testing::Values(GiveUpCase{"Memory", config::EventQueue::Memory},
                                         GiveUpCase{"Queue", config::EventQueue::Redis}),
                         [](const auto& row) { return std::string(row.param.Name); });

}  // namespace
