// The whole bot as main builds it, in process and serving on loopback, with the search rig's
// fakes and its redis-server: events as VK really sends them answered to their own conversation,
// and VK delivering one event again (a lost "ok", a slow answer) answered once, with Redis or
// without.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/bot.hpp"
#include "faults/dialogue.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"
#include "support/redis_server.hpp"

namespace faults {
namespace {

using testsupport::PrintTo;

constexpr std::int64_t GROUP = 4242;
constexpr std::string_view SECRET = "cb-secret";

// The whole bot in process (app::Bot) on the rig's fakes and redis-server, on a free loopback
// port, without an admin listener.
class Callback : public Dialogue {
protected:
    void SetUp() override { startBot(SECRET); }
    // A new bot that takes events with `secret`.
    void startBot(std::string_view secret) {
        bot_.reset();
        config::Settings settings = this->settings();
        settings.Listen = {"127.0.0.1", 0};
        settings.AdminListen = std::nullopt;
        app::Overrides overrides = this->overrides();
        overrides.LogFd = log_.Fd();
        overrides.LoopThreads = 2;
        overrides.HandleSignals = false;
        overrides.RaiseFileLimit = false;
        overrides.Callback = vk::EndpointConfig{.SecretKey = std::string(secret), .GroupId = GROUP};
        bot_.emplace(settings, endpoints(), overrides);
        auto bound = bot_->Start();
        ASSERT_TRUE(bound);
        port_ = *bound;
    }

    // Posts `body` (with `headers`) and checks that it is answered 200 "ok".
    void post(const std::string& body, const std::vector<std::string>& headers = {}) {
        testsupport::Connection c(port_);
        c.Send(testsupport::Request("POST", "/callback/message", body, headers));
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, 200u);
        EXPECT_EQ(reply->Body, "ok");
    }

    // Waits until every search has ended, and gives what VK took by then.
    std::map<std::int64_t, std::vector<std::string>> replies() {
        EXPECT_TRUE(testsupport::Eventually(
            [this] { return bot_->Accepted().SearchesInFlight() == 0; }, 10s, 2ms));
        return mailbox_.Take();
    }

    testsupport::Capture log_;
    std::optional<app::Bot> bot_;  // last: stopped before the fakes and the redis-server go
    std::uint16_t port_ = 0;
};

// A message_new from API 5.103 on: the message in object.message, with an event_id.
std::string event(std::string_view id, std::int64_t peer, std::string_view text) {
    return R"({"group_id":4242,"type":"message_new","event_id":")" + std::string(id) +
           R"(","v":"5.199","object":{"message":{"date":1683278670,"peer_id":)" +
           std::to_string(peer) + R"(,"text":")" + std::string(text) +
           R"("},"client_info":{"keyboard":true}},"secret":"cb-secret"})";
}

TEST_F(Callback, ADeliveredAgainEventIsAnsweredOnce) {
    post(event("da1b15e9", 1, "card-again"));
    post(event("da1b15e9", 1, "card-again"), {"X-Retry-Counter: 1"});
    post(event("da1b15e9", 1, "card-again"), {"X-Retry-Counter: 2"});
    expectReplies({{1, "card-again"}}, replies());
    // Remembered where another instance would see it.
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"GET", "cardbot:event:4242:da1b15e9"}).Text, "1");
}

// Without Redis the process remembers the ids itself.
TEST_F(Callback, WithRedisStoppedADeliveredAgainEventIsStillAnsweredOnce) {
    redis_.Stop();
    post(event("e1", 2, "card-away"));
    post(event("e1", 2, "card-away"), {"X-Retry-Counter: 1"});
    post(event("e1", 2, "card-away"), {"X-Retry-Counter: 2"});
    expectReplies({{2, "card-away"}}, replies());
}

// The same text twice is two messages: two ids, two replies.
TEST_F(Callback, TwoEventsWithTheSameTextAreTwoMessages) {
    post(event("e2", 3, "card-twice"));
    post(event("e3", 3, "card-twice"));
    const auto sent = replies();
    ASSERT_EQ(sent.count(3), 1u);
    EXPECT_EQ(sent.at(3),
              (std::vector<std::string>{OffersReply("card-twice"), OffersReply("card-twice")}));
}

// Real events, of API versions before and after 5.103, each answered to its own conversation.
struct FixtureCase {
    const char* Name;
    const char* File;
    std::string Secret;  // the event's, as SECRET_KEY
    std::int64_t Peer;
    std::string Text;
};

const FixtureCase FIXTURE_CASES[] = {
    {"Pre5103Chat", "message_new_pre5103_chat_2019-05_pastebin_emKubJ9V.json", "", 2000000001,
     "Выводить стандартное"},
    {"V5126Private", "message_new_v5126_private_2020_vk-java-sdk_issue215.json", "11", 1,
     "Сообщение"},
    {"V5131Chat", "message_new_v5131_chat_2023_pastebin_US7ruUXf.json", "", 2000000066, "Ок"},
};

class RealEvent : public Callback, public testing::WithParamInterface<FixtureCase> {};

TEST_P(RealEvent, IsAnsweredToItsOwnConversation) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures";
    const std::string body =
        testsupport::ReadFile(testsupport::Fixtures() + "/vk/" + GetParam().File);
    ASSERT_FALSE(body.empty());
    startBot(GetParam().Secret);
    post(body);
    expectReplies({{GetParam().Peer, GetParam().Text}}, replies());
}

INSTANTIATE_TEST_SUITE_P(Vk, RealEvent, testing::ValuesIn(FIXTURE_CASES), testsupport::CaseName());

}  // namespace
}  // namespace faults
