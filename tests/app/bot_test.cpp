// The composition root in process: a bot built from settings, served on loopback with its admin
// listener, destroyed, and built again, as the in-process tests of the dialogue do many times.
#include "app/bot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/metrics/registry.hpp"
#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/redis_server.hpp"
#include "version.hpp"
#include "vk/secrets.hpp"

namespace {

using namespace std::chrono_literals;

// How many lines of `page` begin with `series` and a blank: the same series twice would make a
// scrape refuse the whole page.
std::size_t seriesCount(const std::string& page, std::string_view series) {
    std::size_t count = 0;
    const std::string start = std::string(series) + " ";
    for (std::size_t at = 0; at < page.size();) {
        const std::size_t end = std::min(page.find('\n', at), page.size());
        if (std::string_view(page.data() + at, end - at).starts_with(start)) ++count;
        at = end + 1;
    }
    return count;
}

// The figures that the bot's own parts put on the page, one series of each.
constexpr std::string_view BOT_SERIES[] = {
    R"(cardbot_limit_turns_total{limit="scryfall"})",
    R"(cardbot_limit_queued{limit="vk-send"})",
    "cardbot_searches_in_flight",
    R"(cardbot_events_total{type="unknown",outcome="too_large"})",
    "process_open_fds",
    R"(cardbot_not_ready{check="redis"})",
    R"(cardbot_not_ready{check="vk"})",
};

class BotTest : public testing::Test {
protected:
    ~BotTest() override { vk::TOKEN.clear(); }

    // A bot on free loopback ports, its Redis the test's; nothing reaches the outside services.
    // Its VK values are whole unless `token` is empty.
    void start(std::string token = "t0ken") {
        vk::TOKEN = std::move(token);
        config::Settings settings;
        settings.Mode = platform::http::Mode::Test;
        settings.Listen = {"127.0.0.1", 0};
        settings.AdminListen = platform::http::ListenAddress{"127.0.0.1", 0};
        settings.Redis.Host = "127.0.0.1";
        settings.Redis.Port = redis_.Port();
        const Endpoints nowhere{.VkApi = "https://127.0.0.1:1",
                                .Scryfall = "https://127.0.0.1:1",
                                .Store = "http://127.0.0.1:1"};
        bot_.emplace(settings, nowhere,
                     app::Overrides{.Notes = &notes_.Sink(),
                                    .LogFd = log_.Fd(),
                                    .LoopThreads = 2,
                                    .HandleSignals = false,
                                    .RaiseFileLimit = false,
                                    .Callback = vk::EndpointConfig{"s3cret", 42, "c0nfirm"}});
        ASSERT_TRUE(bot_->Start());
    }

    std::string adminPage(std::string_view path) {
        const auto reply = testsupport::Get(bot_->AdminPort(), path);
        return reply ? std::to_string(reply->Status) + " " + reply->Body : "no answer";
    }

    testsupport::RedisServer redis_;
    testsupport::CapturedNotes notes_;
    testsupport::Capture log_;
    std::optional<app::Bot> bot_;
};

// Each bot's figures are on the page while it lives, once, and leave with it: a second bot in
// the same process neither doubles a series (which makes Prometheus refuse the page) nor has
// the page read the first one's destroyed limiters.
TEST_F(BotTest, ItsFiguresComeAndGoWithIt) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        start();
        const std::string page = adminPage("/metrics");
        for (const auto series : BOT_SERIES) EXPECT_EQ(seriesCount(page, series), 1u) << series;
        const std::string build = "cardbot_build_info{version=\"" + std::string(build::VERSION) +
                                  "\",commit=\"" + std::string(build::COMMIT) + "\"}";
        EXPECT_EQ(seriesCount(page, build), 1u) << page;
        EXPECT_NE(page.find(build + " 1\n"), std::string::npos);
        bot_.reset();
        const std::string after = platform::metrics::Scrape();
        for (const auto series : BOT_SERIES) EXPECT_EQ(seriesCount(after, series), 0u) << series;
    }
}

// A bot that takes VK's callbacks shows no Long Poll gauges: the alert on "no instance polls"
// sums them, and would fire for every bot that does not poll.
TEST_F(BotTest, TakingCallbacksItShowsNoLongPollGauges) {
    start();
    const std::string page = adminPage("/metrics");
    ASSERT_TRUE(page.starts_with("200 ")) << page;
    EXPECT_EQ(page.find("cardbot_longpoll_polling"), std::string::npos);
    EXPECT_EQ(page.find("cardbot_longpoll_lease_held"), std::string::npos);
}

// The admin listener's readiness follows the bot's own probe of its Redis.
TEST_F(BotTest, IsReadyOnceItsRedisAnswersAndNotWhileItIsAway) {
    start();
    EXPECT_TRUE(testsupport::Eventually([&] { return adminPage("/readyz") == "200 ok"; }, 10s));
    redis_.Stop();
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return adminPage("/readyz").starts_with("503 redis: no answer to PING"); }, 10s));
    EXPECT_EQ(adminPage("/healthz"), "200 ok");
}

// A value VK needs is missing: the bot serves, warns, and is not ready while Redis answers.
TEST_F(BotTest, IsNotReadyWithoutItsToken) {
    start("");
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return adminPage("/readyz") == "503 vk: VK_TOKEN is unset or empty"; }, 10s))
        << adminPage("/readyz");
    EXPECT_NE(notes_.Text().find("cardbot: warning: VK_TOKEN is unset or empty"), std::string::npos)
        << notes_.Text();
}

// The start line says what the bot serves with once it does, and the stop line why it ended.
TEST_F(BotTest, SaysWhenItServesAndWhenItStopped) {
    start();
    bot_->Stop();
    EXPECT_FALSE(bot_->Wait());
    const std::string text = notes_.Text();
    const std::string serving = "cardbot: serving " + std::string(build::VERSION);
    const auto at = text.find(serving);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(" in test mode: callback listener 127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find(", admin listener 127.0.0.1:" + std::to_string(bot_->AdminPort()) +
                        ", intake callback, prices store, redis redis://127.0.0.1:" +
                        std::to_string(redis_.Port()) + "/0"),
              std::string::npos)
        << line;
    EXPECT_NE(text.find("cardbot: stopped after a stop request: every accepted search finished\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("warning"), std::string::npos) << text;
}

}  // namespace
