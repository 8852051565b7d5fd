// The shipped Grafana dashboard and alert rules against the metrics of the shipped binary: every
// PromQL expression they hold names only series that a running bot's /metrics page has, so that
// a renamed metric cannot leave a panel empty or a rule silent without a failing test. The
// dashboard is read as the JSON Grafana imports; the rules as Prometheus loads them.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "deploy/tools.hpp"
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

using namespace std::chrono_literals;
namespace json = boost::json;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

bool identifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool identifierPart(char c) { return identifierStart(c) || (c >= '0' && c <= '9'); }

// The series names a PromQL expression selects: every identifier that is not a function (followed
// by "("), an aggregation ("sum by (le) (...)" too), a keyword, a label (inside "{...}" or a
// "by (...)" list), a string, a duration or a number, or a Grafana variable ("$instance").
std::set<std::string> seriesNames(std::string_view expr) {
    static const std::set<std::string, std::less<>> KEYWORDS = {
        "by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless",
        "offset", "bool", "inf", "nan", "atan2",
        // aggregations, which may come before their "by (...)"
        "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values", "bottomk",
        "topk", "quantile"};
    std::set<std::string> names;
    int braces = 0;          // inside a label matcher
    int brackets = 0;        // inside a range or a subquery
    bool labelList = false;  // inside the "(...)" after by, without, on, ignoring, group_*
    std::string previous;    // the last identifier outside braces and brackets
    for (std::size_t at = 0; at < expr.size();) {
        const char c = expr[at];
        if (c == '"' || c == '\'' || c == '`') {  // a string: skipped whole
            std::size_t end = at + 1;
            while (end < expr.size() && expr[end] != c) end += expr[end] == '\\' ? 2u : 1u;
            at = end + 1;
            continue;
        }
        if (c == '{') ++braces;
        if (c == '}') --braces;
        if (c == '[') ++brackets;
        if (c == ']') --brackets;
        if (c == '(' &&
            (previous == "by" || previous == "without" || previous == "on" ||
             previous == "ignoring" || previous == "group_left" || previous == "group_right")) {
            labelList = true;
            previous.clear();
        }
        if (c == ')') labelList = false;
        if (c == '$' || (c >= '0' && c <= '9') || c == '.') {  // a variable, a number, a duration
            std::size_t end = at + 1;
            while (end < expr.size() && (identifierPart(expr[end]) || expr[end] == '.')) ++end;
            at = end;
            continue;
        }
        if (!identifierStart(c)) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < expr.size() && identifierPart(expr[end])) ++end;
        const std::string word(expr.substr(at, end - at));
        at = end;
        if (braces > 0 || brackets > 0 || labelList) continue;
        previous = word;
        std::size_t next = end;
        while (next < expr.size() && expr[next] == ' ') ++next;
        const bool called = next < expr.size() && expr[next] == '(';
        if (!called && !KEYWORDS.contains(word)) names.insert(word);
    }
    return names;
}

// The reader itself, on the forms the shipped files use.
TEST(SeriesNames, FindsTheSeriesOfAnExpression) {
    EXPECT_EQ(seriesNames(R"(histogram_quantile(0.9, sum by (job, le) )"
                          R"((rate(cardbot_x_bucket{job="a",le=~"1|2"}[$__rate_interval]))) > 20)"),
              (std::set<std::string>{"cardbot_x_bucket"}));
    EXPECT_EQ(seriesNames("max by (job) (a offset 10m) > max(b) and on (job) c unless d / 1e3"),
              (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(seriesNames(R"(sum(rate(x{l="$instance"}[5m:1m])) by (le) / absent(up == 1))"),
              (std::set<std::string>{"x", "up"}));
}

// The series names of the page: what each sample line starts with.
std::set<std::string> pageNames(const std::string& page) {
    std::set<std::string> names;
    for (std::size_t at = 0; at < page.size();) {
        const std::size_t end = std::min(page.find('\n', at), page.size());
        const std::string_view line(page.data() + at, end - at);
        if (!line.empty() && line.front() != '#') {
            names.emplace(line.substr(0, line.find_first_of("{ ")));
        }
        at = end + 1;
    }
    return names;
}

// The bot's page as the shipped binary serves it after one message, as several instances run it
// (the limits shared through Redis: the fallbacks of shared pacing are on the page then, from
// the first turn at a limit on). One fake proxy plays VK, Scryfall and the store.
class ShippedQueries : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(testsupport::BOT_REDIS_PORT);
        proxy_.emplace(
            fakes::ProxyOptions{.TerminateTls = true}, [](const fakes::RecordedRequest& r) {
                const std::string host = r.Header("Host");
                if (host == testsupport::VK_HOST) {
                    return fakes::Reply::Json(R"({"response":1})");
                }
                if (host == testsupport::STORE_HOST) {
                    return fakes::Reply::Text(testsupport::ResultsPage(1, "Lightning Bolt"));
                }
                return fakes::Reply::Json(testsupport::CardJson("Lightning Bolt"));
            });
        const testsupport::BotProcess bot(
            testsupport::E2eBotSettings(proxy_->Url(), {"CARDBOT_SHARED_PACING=on"}));
        testsupport::Connection c(testsupport::BOT_PORT);
        c.Send(testsupport::Request(
            "POST", "/callback/message",
            R"({"type":"message_new","object":{"message":{"text":"bolt","peer_id":7}},)"
            R"("group_id":4242,"event_id":"d1","v":"5.199","secret":"e2e-secret"})"));
        ASSERT_TRUE(c.Read());
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return testsupport::RequestsTo(*proxy_, testsupport::VK_HOST).size() == 1; },
            20s))
            << bot.Errors();
        const auto page = testsupport::Get(9180, "/metrics");
        ASSERT_TRUE(page && page->Status == 200) << bot.Errors();
        names_ = pageNames(page->Body);
    }

    // Each name `expr` selects is on the page or among `beside`; it names one at least.
    void expectKnown(const std::string& where, std::string_view expr,
                     const std::set<std::string>& beside = {}) {
        const auto names = seriesNames(expr);
        EXPECT_FALSE(names.empty()) << where << ": " << expr;
        for (const auto& name : names) {
            EXPECT_TRUE(names_.contains(name) || beside.contains(name))
                << where << " names " << name << ", which the bot's page does not have: " << expr;
        }
    }

    std::optional<testsupport::RedisServer> redis_;
    std::optional<fakes::FakeProxy> proxy_;
    std::set<std::string> names_;
};

TEST_F(ShippedQueries, TheDashboardNamesExistingMetrics) {
    boost::system::error_code ec;
    const auto dashboard =
        json::parse(testsupport::ReadFile(testsupport::DEPLOY_DIR / "grafana/cardbot.json"), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(dashboard.is_object());
    const auto& panels = dashboard.at("panels").as_array();
    ASSERT_FALSE(panels.empty());
    std::set<std::int64_t> ids;
    std::set<std::string> titles;
    for (const auto& value : panels) {
        const auto& panel = value.as_object();
        const std::string title(panel.at("title").as_string());
        EXPECT_TRUE(ids.insert(panel.at("id").as_int64()).second) << "a second id: " << title;
        titles.insert(title);
        const auto& targets = panel.at("targets").as_array();
        EXPECT_FALSE(targets.empty()) << title;
        for (const auto& target : targets) {
            // The instances' Prometheus, chosen when the dashboard is imported.
            EXPECT_EQ(target.at("datasource").at("uid").as_string(), "${datasource}") << title;
            expectKnown(title, target.at("expr").as_string());
        }
    }
    for (const char* wanted :
         {"Replies by outcome", "Time from event to reply",
          "Outside requests by service and result", "Limits: turns waiting", "Memory"}) {
        EXPECT_TRUE(titles.contains(wanted)) << wanted;
    }
    // The instance picker asks Prometheus for the label of its own series of the job:
    // Grafana's label_values(<selector>, <label>).
    for (const auto& variable : dashboard.at("templating").at("list").as_array()) {
        if (variable.at("type").as_string() != "query") continue;
        const std::string_view definition = variable.at("definition").as_string();
        ASSERT_TRUE(definition.starts_with("label_values(")) << definition;
        const auto selector = definition.substr(13, definition.rfind(',') - 13);
        expectKnown("the variable " + std::string(variable.at("name").as_string()), selector,
                    {"up"});
    }
}

TEST_F(ShippedQueries, TheAlertRulesNameExistingMetrics) {
    std::string why;
    const auto rules =
        testsupport::ReadYaml(testsupport::DEPLOY_DIR / "prometheus/alerts.yml", &why);
    ASSERT_TRUE(rules.is_object()) << why;
    // Prometheus's own series; the durable intake's, which the page has only once the queue is
    // on (CARDBOT_QUEUE=redis); and Long Poll's gauge, only where it polls
    // (CARDBOT_VK_EVENTS=longpoll).
    const std::set<std::string> beside = {"up",
                                          "cardbot_longpoll_polling",
                                          "cardbot_queue_waiting",
                                          "cardbot_queue_pending",
                                          "cardbot_queue_length",
                                          "cardbot_queue_in_work",
                                          "cardbot_queue_enqueued_total",
                                          "cardbot_queue_claimed_total",
                                          "cardbot_queue_entries_total"};
    std::size_t seen = 0;
    for (const auto& group : rules.at("groups").as_array()) {
        for (const auto& rule : group.at("rules").as_array()) {
            ++seen;
            expectKnown(std::string(rule.at("alert").as_string()), rule.at("expr").as_string(),
                        beside);
        }
    }
    EXPECT_GT(seen, 0u);
}

}  // namespace
