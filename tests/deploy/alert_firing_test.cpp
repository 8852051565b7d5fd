// The shipped alert rules on a real Prometheus that scrapes the shipped binary, in a private
// network namespace with a real redis-server on localhost:6379 and one fake proxy playing VK,
// Scryfall and the store: VK refuses a reply, or the store's page lost its rows, and the alert
// for it fires, naming the instance. (alerts_test.yml covers every rule; these show the rules,
// the metric names and Prometheus's reading of the page agree, and that each counter is on the
// page at 0 before its first event, which increase() needs.)
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "deploy/tools.hpp"
#include "e2e/hosts.hpp"
#include "e2e/namespace.hpp"
#include "e2e/real_peers.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/fake_proxy.hpp"
#include "support/named_case.hpp"
#include "support/query.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"
#include "support/vk_answers.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr std::uint16_t PROMETHEUS_PORT = 9090;
constexpr const char* ADMIN = "127.0.0.1:9180";  // the bot's default admin listener

// The instant vector an answer of /api/v1/query holds; empty when there was no answer.
boost::json::array results(const std::string& answer) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(answer, ec);
    if (ec || !value.is_object()) return {};
    const auto* data = value.as_object().if_contains("data");
    if (!data || !data->is_object()) return {};
    const auto* result = data->as_object().if_contains("result");
    return result && result->is_array() ? result->as_array() : boost::json::array{};
}

// The value of the first series of an instant vector, as a number; nothing when there is none.
std::optional<double> firstValue(const std::string& answer) {
    const auto vector = results(answer);
    if (vector.empty()) return std::nullopt;
    return std::stod(std::string(vector.at(0).at("value").at(1).as_string()));
}

// One rule, the trouble that fires it, and the counter it reads.
struct FiringCase {
    const char* Name;
    const char* Alert;
    const char* Counter;  // a series the rule reads, at 0 before the trouble
    const char* Severity;
    bool VkRefuses;       // VK refuses with error 15 (access denied): the reply is lost at once
    bool StoreHasNoRows;  // the store's page has no result row: its layout changed
};

const FiringCase FIRING_CASES[] = {
    {"ARefusedReply", "CardbotRepliesLost", R"(cardbot_replies_total{outcome="refused"})",
     "warning", true, false},
    {"AStorePageWithoutRows", "CardbotStorePagesWithoutRows",
     "cardbot_store_pages_without_rows_total", "warning", false, true},
};

using testsupport::PrintTo;

class AlertRules : public testing::TestWithParam<FiringCase> {};

TEST_P(AlertRules, FireOnARealPrometheus) {
    SKIP_WITHOUT_PRIVATE_NETWORK();
    const FiringCase& row = GetParam();
    const testsupport::RedisServer redis(testsupport::BOT_REDIS_PORT);
    // Scryfall knows every card; the store lists one offer, or none in a page without rows.
    fakes::FakeProxy proxy({.TerminateTls = true}, [&row](const fakes::RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == testsupport::VK_HOST) {
            return row.VkRefuses ? testsupport::VkError(15, "Access denied")
                                 : fakes::Reply::Json(R"({"response":1})");
        }
        if (host == testsupport::STORE_HOST) {
            fakes::Reply page;
            page.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
            page.Body = row.StoreHasNoRows ? "<html><body><p>New look!</p></body></html>"
                                           : testsupport::ResultsPage(1, "Lightning Bolt");
            return page;
        }
        return fakes::Reply::Json(testsupport::CardJson("Lightning Bolt"));
    });
    const testsupport::BotProcess bot(testsupport::E2eBotSettings(proxy.Url()));
    const testsupport::Prometheus prometheus(
        PROMETHEUS_PORT, {ADMIN}, {(testsupport::DEPLOY_DIR / "prometheus/alerts.yml").string()});
    const auto query = [&](const std::string& expression) { return prometheus.Query(expression); };

    // increase() needs a sample from before the trouble: wait for two scrapes of the counter at
    // 0. Until then, and with nothing wrong, the alert is quiet.
    const std::string counter = row.Counter;
    ASSERT_TRUE(Eventually(
        [&] {
            const auto samples = firstValue(query("count_over_time(" + counter + "[1m])"));
            return samples && *samples >= 2;
        },
        30s))
        << query("up") << prometheus.Errors();
    EXPECT_EQ(firstValue(query(counter)), 0.0);
    const std::string alert = "ALERTS{alertname=\"" + std::string(row.Alert) + "\"}";
    EXPECT_TRUE(results(query(alert)).empty()) << query(alert);

    testsupport::Connection c(testsupport::BOT_PORT);
    c.Send(testsupport::Request(
        "POST", "/callback/message",
        R"({"type":"message_new","object":{"message":{"text":"bolt","peer_id":2000000001}},)"
        R"("group_id":4242,"event_id":"a1","v":"5.199","secret":"e2e-secret"})"));
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->Body, "ok");

    const std::string firing =
        "ALERTS{alertname=\"" + std::string(row.Alert) + "\",alertstate=\"firing\"}";
    ASSERT_TRUE(Eventually([&] { return !results(query(firing)).empty(); }, 60s))
        << query(counter) << "\n"
        << query(alert) << "\n"
        << bot.Errors() << prometheus.Errors();
    const auto labels = results(query(firing)).at(0).at("metric").as_object();
    EXPECT_EQ(labels.at("instance").as_string(), ADMIN);
    EXPECT_EQ(labels.at("job").as_string(), "cardbot");
    EXPECT_EQ(labels.at("severity").as_string(), row.Severity);
    EXPECT_EQ(testsupport::RequestsTo(proxy, testsupport::VK_HOST).size(), 1u);
    // Noted in every mode (the bot runs in test mode here), besides counted.
    if (row.StoreHasNoRows) {
        EXPECT_NE(bot.Errors().find("holds no result rows at all"), std::string::npos)
            << bot.Errors();
    }
}

INSTANTIATE_TEST_SUITE_P(All, AlertRules, testing::ValuesIn(FIRING_CASES), testsupport::CaseName());

}  // namespace
