// The callback endpoint in front of the dialogue, over a real server on loopback, with the
// search rig's fakes and its redis-server: events as VK really sends them answered to their own
// conversation, and VK delivering one event again (a lost "ok", a slow answer) answered once,
// with Redis or without.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "caching/client.hpp"
#include "faults/dialogue.hpp"
#include "platform/http_server/server.hpp"
#include "support/callback_server.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"
#include "support/redis_server.hpp"
#include "vk/handlers_internal.hpp"
#include "vk/redelivery.hpp"
#include "vk/secrets.hpp"

namespace faults {
namespace {

namespace http = platform::http;
using testsupport::PrintTo;

constexpr std::int64_t GROUP = 4242;
constexpr std::string_view SECRET = "cb-secret";

class Callback : public Dialogue {
protected:
    void SetUp() override { startServer(SECRET); }
    // A new server, for the configuration written before its loops start, as main writes it.
    void startServer(std::string_view secret) {
        server_.reset();
        vk::SECRET_KEY = secret;
        vk::GROUPID = GROUP;
        vk::SetServices(services_);
        auto bound = testsupport::StartCallbackServer(server_, log_.Fd(), err_.Fd());
        ASSERT_TRUE(bound);
        port_ = *bound;
    }
    void TearDown() override {
        server_.reset();  // its loops end, with any task still in them, before the services go
        vk::detail::SetSearchTask(nullptr);
        vk::detail::SetAcceptance(nullptr, vk::DEFAULT_MAX_PENDING);
        vk::SECRET_KEY.clear();
        vk::GROUPID = 0;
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
        EXPECT_TRUE(testsupport::Eventually([] { return vk::SearchesInFlight() == 0; }, 10s, 2ms));
        return mailbox_.Take();
    }

    // The memory of accepted events as main makes it: the cache's Redis, and this process's.
    vk::Redelivery repeats_{caching::GetClient().storage.get()};
    vk::Services services_ = [this] {
        vk::Services s = services();
        s.Repeats = &repeats_;
        return s;
    }();
    testsupport::Capture log_;
    testsupport::Capture err_;
    std::optional<http::Server> server_;  // last: stopped before what its tasks use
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
    post(event("e-1", 2, "card-away"));
    post(event("e-1", 2, "card-away"), {"X-Retry-Counter: 1"});
    post(event("e-1", 2, "card-away"), {"X-Retry-Counter: 2"});
    expectReplies({{2, "card-away"}}, replies());
}

// The same text twice is two messages: two ids, two replies.
TEST_F(Callback, TwoEventsWithTheSameTextAreTwoMessages) {
    post(event("e-2", 3, "card-twice"));
    post(event("e-3", 3, "card-twice"));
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
    startServer(GetParam().Secret);
    post(body);
    expectReplies({{GetParam().Peer, GetParam().Text}}, replies());
}

INSTANTIATE_TEST_SUITE_P(Vk, RealEvent, testing::ValuesIn(FIXTURE_CASES), testsupport::CaseName());

}  // namespace
}  // namespace faults
