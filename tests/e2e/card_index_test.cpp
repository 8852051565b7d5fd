// The local card index through the shipped binary: CARDBOT_CARD_INDEX=on, Scryfall's list of bulk
// files on api.scryfall.com and the files, gzip-compressed, on data.scryfall.io, both played by
// the one fake proxy; VK and a real redis-server on localhost:6379 as in the other end-to-end
// tests. A member's Russian name is answered with the English card and Scryfall's prices from the
// index, with no request to Scryfall's API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/bot_process.hpp"
#include "e2e/hosts.hpp"
#include "e2e/namespace.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/bulk_data.hpp"
#include "fakes/fake_proxy.hpp"
#include "support/bulk_cards.hpp"
#include "support/loopback_http.hpp"
#include "support/query.hpp"
#include "support/read_file.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"
#include "support/vk_answers.hpp"

namespace {

using fakes::BulkData;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using testsupport::SCRYFALL_HOST;
using testsupport::VK_HOST;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

using testsupport::SCRYFALL_DATA_HOST;
constexpr std::uint16_t ADMIN_PORT = 9180;  // the admin listener's default

const std::string BOLT_RU =
    "\xD0\xA3\xD0\xB4\xD0\xB0\xD1\x80 \xD0\xBC\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD0\xB8";

testsupport::BulkCard bolt(const char* set, std::uint32_t number, const char* setName,
                           const char* usd, std::optional<std::string> foil, int product) {
    testsupport::BulkCard card = testsupport::PrintingOf("Lightning Bolt", set, number, 1);
    card.SetName = setName;
    card.Usd = usd;
    card.UsdFoil = std::move(foil);
    card.Tcgplayer = "https://www.tcgplayer.com/product/" + std::to_string(product);
    return card;
}

// default_cards: two printings of Lightning Bolt beside the real card documents of the fixtures;
// all_cards: the same, and the Russian printing.
struct Files {
    std::string Default;
    std::string All;
};

Files files() {
    std::vector<std::string> objects;
    if (!testsupport::Fixtures().empty()) {
        for (const char* file :
             {"normal_cards_xln_96_costly_plunder.json", "split_dusk_dawn_c19_63.json",
              "transform_brutal_cathar_mid_7.json"}) {
            objects.push_back(testsupport::ReadFile(testsupport::Fixtures() + "/scryfall/" + file));
        }
    }
    objects.push_back(testsupport::CardObjectJson(
        bolt("m10", 146, "Magic 2010", "1.49", std::string("4.00"), 1001), 1));
    objects.push_back(testsupport::CardObjectJson(
        bolt("lea", 161, "Limited Edition Alpha", "250.00", std::nullopt, 1002), 2));
    Files out;
    out.Default = testsupport::Gzip(testsupport::BulkArray(objects));
    testsupport::BulkCard russian = bolt("m10", 146, "Magic 2010", "1.49", std::nullopt, 1001);
    russian.Lang = "ru";
    russian.PrintedName = BOLT_RU;
    russian.Usd.reset();
    objects.push_back(testsupport::CardObjectJson(russian, 3));
    out.All = testsupport::Gzip(testsupport::BulkArray(objects));
    return out;
}

class CardIndex : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(testsupport::BOT_REDIS_PORT);
        const Files made = files();
        const std::string updated = BulkData::Timestamp(std::chrono::system_clock::now() - 2h);
        bulk_.Set("default_cards", {updated, made.Default});
        bulk_.Set("all_cards", {updated, made.All});
    }

    // The bot with the index on, Scryfall's prices, and the index's folder of the test.
    void startBot() {
        bot_.emplace(testsupport::E2eBotSettings(
            proxy_.Url(), {"CARDBOT_CARD_INDEX=on", "CARDBOT_PRICES=scryfall",
                           "CARDBOT_DATA_DIR=" + folder_.Path().string()}));
    }
    // Waits until the bot's index holds the printings of default_cards.
    bool indexBuilt() const {
        return testsupport::Eventually(
            [] { return testsupport::ScrapedValue(ADMIN_PORT, "cardbot_card_index_cards") > 0; },
            30s);
    }

    std::vector<std::string> targets(std::string_view host) const {
        std::vector<std::string> out;
        for (const auto& r : testsupport::RequestsTo(proxy_, host)) out.push_back(r.Target);
        return out;
    }

    // Posts a message and gives the text of the one reply it got.
    std::string ask(std::int64_t peer, const std::string& text) {
        const std::size_t before = targets(VK_HOST).size();
        const std::string event = R"({"type":"message_new","object":{"message":{"text":")" + text +
                                  R"(","peer_id":)" + std::to_string(peer) +
                                  R"(}},"group_id":4242,"secret":"e2e-secret","event_id":"e)" +
                                  std::to_string(peer) + R"("})";
        testsupport::Connection c(testsupport::BOT_PORT);
        c.Send(testsupport::Request("POST", "/callback/message", event));
        const auto answer = c.Read();
        EXPECT_TRUE(answer && answer->Body == "ok");
        if (!testsupport::Eventually([&] { return targets(VK_HOST).size() > before; }, 15s)) {
            return "<no reply>";
        }
        return testsupport::QueryValue(targets(VK_HOST).back(), "message");
    }

    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == VK_HOST) return testsupport::VkAccepted();
        if (host == SCRYFALL_HOST && r.Target == "/bulk-data" && listDown_) {
            return Reply::Text("<html>Service Unavailable</html>", 503);
        }
        if (host == SCRYFALL_HOST && r.Target.starts_with("/cards/named?")) {
            return Reply::Json(testsupport::CardJson("Lightning Bolt"));
        }
        if (host == SCRYFALL_HOST || host == SCRYFALL_DATA_HOST) {
            if (auto answered = bulk_.Answer(r)) return *answered;
            return Reply::Json(R"({"object":"error","code":"not_found","status":404})", 404);
        }
        return Reply::Text("no such host", 502);
    }

    std::atomic<bool> listDown_{false};  // Scryfall's list of bulk files answers 503
    BulkData bulk_{"https://" + std::string(SCRYFALL_DATA_HOST)};
    testsupport::ScopedTempDir folder_;
    fakes::FakeProxy proxy_{{.TerminateTls = true, .Threads = 4},
                            [this](const RecordedRequest& r) { return route(r); }};
    std::optional<testsupport::RedisServer> redis_;
    std::optional<testsupport::BotProcess> bot_;  // last: stopped before the fakes go
};

TEST_F(CardIndex, ARussianNameIsAnsweredFromTheIndexWithoutAnApiRequest) {
    ASSERT_NO_FATAL_FAILURE(startBot());
    ASSERT_TRUE(indexBuilt()) << bot_->Errors();
    EXPECT_THAT(targets(SCRYFALL_HOST), testing::ElementsAre("/bulk-data"));
    EXPECT_THAT(targets(SCRYFALL_DATA_HOST),
                testing::UnorderedElementsAre("/file/default_cards.json", "/file/all_cards.json"));

    EXPECT_EQ(ask(2000000001, BOLT_RU),
              "Оригинальное название: Lightning Bolt\nРезультатов: 3\n"
              "1. Magic 2010: $1.49\nhttps://www.tcgplayer.com/product/1001\n"
              "2. Magic 2010 (foil): $4\nhttps://www.tcgplayer.com/product/1001\n"
              "3. Limited Edition Alpha: $250\nhttps://www.tcgplayer.com/product/1002\n");
    if (!testsupport::Fixtures().empty()) {  // the real printing is among the fixtures' cards
        EXPECT_EQ(ask(2000000002, "!s xln 96").rfind("Оригинальное название: Costly Plunder\n", 0),
                  0u);
    }
    EXPECT_THAT(targets(SCRYFALL_HOST), testing::ElementsAre("/bulk-data"));
    EXPECT_EQ(testsupport::ScrapedValue(ADMIN_PORT,
                                        R"(cardbot_card_index_lookups_total{step="foreign"})"),
              1);

    // A restart finds the folder current: it builds from it and asks Scryfall nothing.
    bot_.reset();
    ASSERT_NO_FATAL_FAILURE(startBot());
    ASSERT_TRUE(indexBuilt()) << bot_->Errors();
    EXPECT_EQ(ask(2000000003, BOLT_RU).rfind("Оригинальное название: Lightning Bolt\n", 0), 0u);
    EXPECT_THAT(targets(SCRYFALL_HOST), testing::ElementsAre("/bulk-data"));
    EXPECT_THAT(targets(SCRYFALL_DATA_HOST), testing::SizeIs(2));
}

// Without an index yet (Scryfall's list does not come) the bot is ready all the same, and every
// lookup goes to the API, counted as a fallback.
TEST_F(CardIndex, WithoutAnIndexTheBotIsReadyAndAsksTheApi) {
    listDown_ = true;
    ASSERT_NO_FATAL_FAILURE(startBot());
    ASSERT_TRUE(testsupport::Eventually(
        [] {
            return testsupport::ScrapedValue(
                       ADMIN_PORT, R"(cardbot_card_index_last_build{outcome="failed"})") == 1;
        },
        30s))
        << bot_->Errors();
    EXPECT_EQ(testsupport::ScrapedValue(ADMIN_PORT, "cardbot_card_index_cards"), 0);
    const auto ready = testsupport::Get(ADMIN_PORT, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->Status, 200u);

    EXPECT_EQ(ask(2000000001, "lightning bolt").rfind("Оригинальное название: Lightning Bolt\n", 0),
              0u);
    EXPECT_THAT(targets(SCRYFALL_HOST), testing::Contains("/cards/named?fuzzy=lightning+bolt"));
    EXPECT_THAT(targets(SCRYFALL_DATA_HOST), testing::IsEmpty());
    EXPECT_EQ(testsupport::ScrapedValue(ADMIN_PORT,
                                        R"(cardbot_card_index_lookups_total{step="api_fallback"})"),
              1);
}

}  // namespace
