// 3. Replies at VK's rate: PACED_MESSAGES messages from distinct peers at once, the card's entry
// in Redis, against a VK that takes at most PACED_VK_RATE calls in any second and answers error 6
// beyond (the message then is not sent), from a bot that sends PACED_RATE a second. Every reply
// must arrive, once; the time to the last one has its floor in the lower of the two rates (1,000
// at 20 a second: 50 s). With VK below the bot's rate (PACED_VK_RATE=5) the bot's own pace is
// too fast for VK, as it is for an operator whose CARDBOT_VK_RATE is set too high.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "bot/posters.hpp"
#include "bot/scenarios.hpp"
#include "bot/upstreams.hpp"
#include "support/loopback_http.hpp"

namespace botbench {

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr unsigned POSTER_THREADS = 2;
constexpr int CONNECTIONS = 100;

}  // namespace

PacedFigures Paced(const Settings& s, pid_t redisPid) {
    PacedFigures f;
    f.Messages = s.PacedMessages;
    f.Rate = s.PacedRate;
    f.VkRate = s.PacedVkRate;
    testsupport::PacedVk vk(static_cast<std::size_t>(s.PacedVkRate));
    Upstreams up(0);
    up.PacedVk = &vk;
    LoadProxy proxy(8, up);
    FlushRedis();
    testsupport::BotProcess bot(BotSettingsFor(proxy.Url(), static_cast<unsigned>(s.PacedRate)));
    f.BotPid = bot.Pid();
    std::fprintf(stderr, "bot_bench: paced: bot pid %d\n", static_cast<int>(bot.Pid()));

    // One miss writes the card's entry; every message of the burst is a hit.
    PostAll(PACED_PEERS - 1, 1, 1, 1);
    Eventually([&] { return vk.TakenCount() >= 1; }, 30s, 2ms);
    const std::size_t callsBefore = vk.Calls().size();
    // A second: the warm-up's call leaves VK's window.
    std::this_thread::sleep_for(1100ms);

    const Reading before = ReadNow(bot.Pid(), redisPid);
    const auto began = Clock::now();
    const auto plan = PostAll(PACED_PEERS, s.PacedMessages, CONNECTIONS, POSTER_THREADS);
    f.Accepted = plan->Accepted.load();
    f.Failed = plan->Failed.load();
    f.AcceptedIn = Seconds(Clock::now() - began);
    const auto want = static_cast<std::size_t>(f.Accepted) + 1;
    const double floor =
        static_cast<double>(s.PacedMessages) / std::min(s.PacedRate, s.PacedVkRate);
    f.AllArrived =
        Eventually([&] { return vk.TakenCount() >= want; },
                   std::chrono::milliseconds(static_cast<long>(floor * 3000) + 60'000), 5ms);
    f.Run = Between(before, ReadNow(bot.Pid(), redisPid));
    std::this_thread::sleep_for(2s);  // late duplicates, and resends still on their way

    const auto taken = vk.Taken();
    for (std::int64_t i = 0; i < s.PacedMessages; ++i) {
        const auto it = taken.find(PACED_PEERS + i);
        if (it == taken.end()) {
            ++f.Missing;
        } else if (it->second.size() > 1) {
            ++f.Duplicated;
        } else {
            ++f.Delivered;
        }
    }
    auto calls = vk.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore));
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
    f.Calls = calls.size();
    for (const auto& call : calls) {
        if (call.Refused) ++f.Refused;
    }
    if (!calls.empty()) {
        f.ToFirst = Seconds(calls.front().At - began);
        f.ToLast = Seconds(calls.back().At - began);
        f.FirstToLast = Seconds(calls.back().At - calls.front().At);
    }
    // The most calls that reached VK within one second, and the tightest gap between two.
    for (std::size_t i = 0, j = 0; j < calls.size(); ++j) {
        while (calls[j].At - calls[i].At >= 1s) ++i;
        f.BusiestSecond = std::max(f.BusiestSecond, j - i + 1);
        if (j > 0) {
            const double gap = Seconds(calls[j].At - calls[j - 1].At) * 1000;
            f.TightestGapMs = j == 1 ? gap : std::min(f.TightestGapMs, gap);
        }
    }
    f.BotErrors = bot.Errors();
    return f;
}

Table TableOf(const PacedFigures& f) {
    const int least = std::min(f.Rate, f.VkRate);
    const double floor = static_cast<double>(f.Messages) / least;
    Table t;
    t.Title = "3. at VK's rate: " + std::to_string(f.Messages) +
              " messages from distinct peers at once, the card's entry in Redis; fake VK takes " +
              std::to_string(f.VkRate) + " calls in any second and answers error 6 beyond";
    t.Rows = {
        {"bot pid", std::to_string(f.BotPid), "",
         "(CARDBOT_VK_RATE=" + std::to_string(f.Rate) + ")"},
        {"events accepted", std::to_string(f.Accepted), "",
         "of " + std::to_string(f.Messages) + " (" + std::to_string(f.Failed) + " failed), in " +
             Fixed(f.AcceptedIn, 2) + " s"},
        {"replies delivered, each once", std::to_string(f.Delivered), "",
         "(missing " + std::to_string(f.Missing) + ", more than once " +
             std::to_string(f.Duplicated) + ")" + (f.AllArrived ? "" : " NOT ALL ARRIVED")},
        {"first post -> last reply at VK", Fixed(f.ToLast, 2), "s",
         "(floor " + Fixed(floor, 1) + " s at " + std::to_string(least) + " a second)"},
        {"first reply -> last reply", Fixed(f.FirstToLast, 2), "s",
         "(first after " + Fixed(f.ToFirst * 1000, 0) + " ms)"},
        {"calls at VK", std::to_string(f.Calls), "",
         "(" + std::to_string(f.Refused) + " refused with error 6)"},
        {"most calls within one second", std::to_string(f.BusiestSecond), "",
         "(VK's limit " + std::to_string(f.VkRate) + ", the bot's " + std::to_string(f.Rate) + ")"},
        {"tightest gap between two calls", Fixed(f.TightestGapMs, 1), "ms",
         "(the bot's pace: " + Fixed(1000.0 / f.Rate, 1) + " ms)"},
        {"bot's CPU cores used meanwhile", Fixed(f.Run.Bot, 3), "",
         DescribeThreads(f.Run.BotThreads)},
    };
    if (!f.BotErrors.empty()) t.Rows.push_back({"bot's standard error:", "", "", f.BotErrors});
    return t;
}

}  // namespace botbench
