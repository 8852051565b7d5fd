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
    "cardbot_open_files",
};

class BotTest : public testing::Test {
protected:
    // A bot on free loopback ports, its Redis the test's; nothing reaches the outside services.
    void start() {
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
                                    .RaiseFileLimit = false});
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
        bot_.reset();
        const std::string after = platform::metrics::Scrape();
        for (const auto series : BOT_SERIES) EXPECT_EQ(seriesCount(after, series), 0u) << series;
    }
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

}  // namespace
