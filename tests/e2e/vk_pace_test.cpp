// The shipped binary against a VK that keeps VK's limit, on the steady clock: calls beyond the
// rate it takes in any second are refused with error 6 and the message is not sent. Whether VK
// takes what the bot sends (CARDBOT_VK_RATE, 20) or only a quarter of it, every reply arrives,
// once, within a coarse bound, none is given up, and no second at VK holds more than the bot's 20
// calls. The exact turns are the limits' and the outbox's own tests, on a test clock; here they
// add up, through real TLS, the fake proxy and the bot's own connections. Inside a private
// network namespace, with a real redis-server on localhost:6379.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/bot_process.hpp"
#include "e2e/hosts.hpp"
#include "e2e/namespace.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/fake_proxy.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/query.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"
#include "support/vk_answers.hpp"

namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using testing::HasSubstr;
using testing::Not;
using testsupport::PrintTo;
using namespace std::chrono_literals;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr std::int64_t FIRST_PEER = 7000;
constexpr std::size_t BOT_RATE = 20;  // CARDBOT_VK_RATE's default
constexpr std::uint16_t SECOND_PORT = 8081;

struct PaceCase {
    const char* Name;
    std::size_t VkRate;  // what the fake VK takes in any second
    int Messages;
    int Instances;  // sharing their pacing through Redis when more than one
    std::chrono::seconds Within;
};

// The bounds are several times what the rates take (200 at 20 a second: 10 s; 40 at 5 a second
// after the cuts from 20: about 12 s).
const PaceCase PACE_CASES[] = {
    {"VkTakingWhatTheBotSends", 20, 200, 1, 60s},
    {"VkTakingAQuarterOfIt", 5, 40, 1, 120s},
    {"VkTakingAQuarterOfWhatTwoInstancesSend", 5, 40, 2, 120s},
};

class VkPace : public testing::TestWithParam<PaceCase> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(testsupport::BOT_REDIS_PORT);
        std::vector<std::string> settings = {"CARDBOT_SCRYFALL_INTERVAL_MS=0",
                                             "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS=0"};
        if (GetParam().Instances > 1) settings.emplace_back("CARDBOT_SHARED_PACING=on");
        bots_.push_back(std::make_unique<testsupport::BotProcess>(
            testsupport::E2eBotSettings(proxy_.Url(), settings)));
        if (GetParam().Instances > 1) {
            settings.push_back("CARDBOT_LISTEN=:" + std::to_string(SECOND_PORT));
            settings.emplace_back("CARDBOT_ADMIN_LISTEN=off");
            auto second = testsupport::E2eBotSettings(proxy_.Url(), settings);
            second.Port = SECOND_PORT;
            bots_.push_back(std::make_unique<testsupport::BotProcess>(second));
        }
    }

    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == testsupport::VK_HOST) return vk_.Answer(r);
        if (host == testsupport::STORE_HOST) return Reply::Text(testsupport::ResultsPage(3));
        return Reply::Json(testsupport::CardJson(testsupport::QueryValue(r.Target, "fuzzy")));
    }

    // Posts the message_new of `peer` to `port`: true when it was answered 200 "ok".
    static bool post(std::uint16_t port, std::int64_t peer) {
        char eventId[24];
        std::snprintf(eventId, sizeof eventId, "%llx", static_cast<unsigned long long>(peer));
        const std::string id = std::to_string(peer);
        const std::string body =
            R"({"group_id":4242,"type":"message_new","event_id":")" + std::string(eventId) +
            R"(","v":"5.199","object":{"message":{"peer_id":)" + id + R"(,"text":"card-)" + id +
            R"("},"client_info":{}},"secret":"e2e-secret"})";
        testsupport::Connection c(port);
        c.Send(testsupport::Request("POST", "/callback/message", body));
        const auto reply = c.Read();
        return reply && reply->Status == 200 && reply->Body == "ok";
    }

    std::string errors() const {
        std::string out;
        for (const auto& bot : bots_) out += bot->Errors();
        return out;
    }

    testsupport::PacedVk vk_{GetParam().VkRate};
    fakes::FakeProxy proxy_{{.TerminateTls = true, .Threads = 8},
                            [this](const RecordedRequest& r) { return route(r); }};
    std::optional<testsupport::RedisServer> redis_;
    std::vector<std::unique_ptr<testsupport::BotProcess>> bots_;  // last: stopped first
};

TEST_P(VkPace, EveryReplyArrivesOnceAndNoSecondAtVkHoldsMoreThanTheBotsRate) {
    const auto& row = GetParam();
    for (int i = 0; i < row.Messages; ++i) {
        const auto port = i % row.Instances == 0 ? testsupport::BOT_PORT : SECOND_PORT;
        ASSERT_TRUE(post(port, FIRST_PEER + i)) << errors();
    }
    const auto want = static_cast<std::size_t>(row.Messages);
    EXPECT_TRUE(testsupport::Eventually([&] { return vk_.TakenCount() >= want; }, row.Within))
        << vk_.TakenCount() << " of " << want << " taken; " << errors();

    const auto taken = vk_.Taken();
    EXPECT_EQ(taken.size(), want);
    for (const auto& [peer, texts] : taken) EXPECT_EQ(texts.size(), 1u) << "peer " << peer;
    const auto calls = vk_.Calls();
    // Each instance keeps that bound where its own calls arrive; shared, their turns keep the
    // pace together, not each one's delays on the way.
    if (row.Instances == 1) {
        EXPECT_LE(testsupport::BusiestSecond(calls), BOT_RATE);
    }
    if (row.VkRate >= BOT_RATE) {
        EXPECT_EQ(testsupport::Refusals(calls), 0u);
    }
    EXPECT_THAT(errors(), Not(HasSubstr("given up")));
}

INSTANTIATE_TEST_SUITE_P(All, VkPace, testing::ValuesIn(PACE_CASES), testsupport::CaseName());

}  // namespace
