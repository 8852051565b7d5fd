// The shipped binary against the services as they are today: VK's real event of API 5.131 (the
// message under object.message, an event_id, no secret), and prices from Scryfall
// (CARDBOT_PRICES=scryfall) with Scryfall's real card documents in a List object. Inside a
// private network namespace, with a real redis-server on localhost:6379 and one fake proxy
// playing VK and Scryfall.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "e2e/bot_process.hpp"
#include "e2e/hosts.hpp"
#include "e2e/namespace.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/fake_proxy.hpp"
#include "support/loopback_http.hpp"
#include "support/query.hpp"
#include "support/read_file.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"
#include "support/vk_answers.hpp"

namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::SCRYFALL_HOST;
using testsupport::STORE_HOST;
using testsupport::VK_HOST;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

std::string fixture(const std::string& path) {
    return testsupport::ReadFile(testsupport::Fixtures() + "/" + path);
}

class TodaysServices : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
        redis_.emplace(testsupport::BOT_REDIS_PORT);
    }

    std::vector<RecordedRequest> to(std::string_view host) const {
        return testsupport::RequestsTo(proxy_, host);
    }

    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == VK_HOST) return testsupport::VkAccepted();
        if (r.Target.starts_with("/cards/named")) {
            return Reply::Json(fixture("scryfall/normal_cards_xln_96_costly_plunder.json"));
        }
        if (r.Target.starts_with("/cards/search")) {
            return Reply::Json(R"({"object":"list","total_cards":2,"has_more":false,"data":[)" +
                               fixture("scryfall/normal_cards_xln_96_costly_plunder.json") + "," +
                               fixture("scryfall/transform_delver_of_secrets_isd_51_2023.json") +
                               "]}");
        }
        return Reply::Text("not expected here", 502);
    }

    fakes::FakeProxy proxy_{{.TerminateTls = true, .Threads = 2},
                            [this](const RecordedRequest& r) { return route(r); }};
    std::optional<testsupport::RedisServer> redis_;
    std::optional<testsupport::BotProcess> bot_;  // last: stopped before the fakes go
};

// The event exactly as VK sent it in 2023: the reply goes to the chat's peer id, with Scryfall's
// offers of every printing it lists, lowest first; the list is cached under the card's name.
TEST_F(TodaysServices, AnEventOfApi5131IsAnsweredWithScryfallsPrices) {
    // That community's id; the event carries no secret, so the bot runs without one (and warns).
    auto settings = testsupport::E2eBotSettings(proxy_.Url(), {"CARDBOT_PRICES=scryfall"});
    settings.Secret = "";
    settings.GroupId = 214167102;
    bot_.emplace(settings);
    {
        testsupport::Connection c(testsupport::BOT_PORT);
        c.Send(
            testsupport::Request("POST", "/callback/message",
                                 fixture("vk/message_new_v5131_chat_2023_pastebin_US7ruUXf.json")));
        const auto reply = c.Read();
        ASSERT_TRUE(reply) << bot_->Errors();
        EXPECT_EQ(reply->Status, 200u);
        EXPECT_EQ(reply->Body, "ok");
    }
    ASSERT_TRUE(Eventually([&] { return to(VK_HOST).size() == 1; }, 15s)) << bot_->Errors();

    const auto lookups = to(SCRYFALL_HOST);
    ASSERT_EQ(lookups.size(), 2u);
    // The message's text, "Ок", looked up fuzzily; then the one search of its prices.
    EXPECT_EQ(lookups[0].Target, "/cards/named?fuzzy=%D0%9E%D0%BA");
    EXPECT_EQ(lookups[1].Target,
              "/cards/search?q=%21%22Costly+Plunder%22&unique=prints&order=usd&dir=asc");
    EXPECT_TRUE(to(STORE_HOST).empty()) << "the store is not asked";

    const auto send = to(VK_HOST).front();
    EXPECT_EQ(testsupport::QueryValue(send.Target, "peer_id"), "2000000066");
    // Ties in Scryfall's order: the first card's foil before the second card's plain 0.45.
    EXPECT_EQ(
        testsupport::QueryValue(send.Target, "message"),
        "Оригинальное название: Costly Plunder\n"
        "Результатов: 4\n"
        "1. Ixalan: $0.2\n"
        "https://shop.tcgplayer.com/product/productsearch?id=145780&utm_campaign=affiliate&"
        "utm_medium=api&utm_source=scryfall\n"
        "2. Ixalan (foil): $0.45\n"
        "https://shop.tcgplayer.com/product/productsearch?id=145780&utm_campaign=affiliate&"
        "utm_medium=api&utm_source=scryfall\n"
        "3. Innistrad: $0.45\n"
        "https://www.tcgplayer.com/product/56246?page=1&utm_campaign=affiliate&utm_medium=api&"
        "utm_source=scryfall\n"
        "4. Innistrad (foil): $4.82\n"
        "https://www.tcgplayer.com/product/56246?page=1&utm_campaign=affiliate&utm_medium=api&"
        "utm_source=scryfall\n");
    testsupport::RedisCli cli(testsupport::BOT_REDIS_PORT);
    const auto cached = cli.Run({"GET", "Costly Plunder"}).Text;
    EXPECT_EQ(cached.rfind(R"([{"Name":"Costly Plunder","Price":0.2,)", 0), 0u) << cached;
    EXPECT_NE(bot_->Errors().find("VK_SECRET_KEY"), std::string::npos)
        << "the warning about an open endpoint: " << bot_->Errors();
}

}  // namespace
