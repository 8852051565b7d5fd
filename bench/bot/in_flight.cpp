// 1. In-flight capacity: memory per message waiting for the store, and the drain once the store
// answers.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "bot/posters.hpp"
#include "bot/scenarios.hpp"
#include "bot/upstreams.hpp"
#include "platform/http_client/client.hpp"
#include "support/loopback_http.hpp"

namespace botbench {

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Posting threads of this scenario: enough for CONNECTIONS connections to post at once.
constexpr unsigned POSTER_THREADS = 4;

}  // namespace

InFlightFigures InFlight(const Settings& s, pid_t redisPid) {
    InFlightFigures f;
    f.Messages = s.Messages;
    f.Connections = s.Connections;
    Upstreams up(static_cast<std::size_t>(s.Messages));
    // The bot runs its HTTP client with the default options: at most this many store requests
    // reach the gate at once, each holding one proxy thread while it waits.
    const auto botConnectionsPerHost =
        static_cast<unsigned>(platform::http::ClientOptions{}.MaxConnectionsPerHost);
    LoadProxy proxy(botConnectionsPerHost + 16, up);
    f.ProxyThreads = proxy.Threads();
    FlushRedis();
    testsupport::BotProcess bot(BotSettingsFor(proxy.Url()));
    f.BotPid = bot.Pid();
    std::fprintf(stderr, "bot_bench: in flight: bot pid %d\n", static_cast<int>(bot.Pid()));
    std::this_thread::sleep_for(1s);
    f.ColdKb = bench::StatusKb(bot.Pid(), "VmRSS");

    // The warm-up opens what later messages reuse (connections in and out, the Redis pool, TLS
    // contexts, per-thread allocator arenas); then the cache is emptied, so every message misses.
    // The posting connections are closed before the reading, as they are before the next one.
    PostAll(WARM_PEERS, WARM_MESSAGES, s.Connections, POSTER_THREADS);
    Eventually([&] { return up.Warm.Missing() == 0; }, 30s, 2ms);
    FlushRedis();
    std::this_thread::sleep_for(1s);
    f.IdleKb = StableRssKb(bot.Pid(), 5s);

    up.Store.Close();
    const auto scryfallBefore = up.ScryfallCount.load();
    const auto vkBefore = up.VkCount.load();
    const auto storeBefore = up.StoreCount.load();
    const auto began = Clock::now();
    const auto plan = PostAll(HOLD_PEERS, s.Messages, s.Connections, POSTER_THREADS);
    f.Accepted = plan->Accepted.load();
    f.Failed = plan->Failed.load();
    f.AcceptedIn = Seconds(Clock::now() - began);
    const auto accepted = static_cast<std::uint64_t>(f.Accepted);
    f.PassedScryfall =
        Eventually([&] { return up.ScryfallCount.load() - scryfallBefore >= accepted; }, 30s, 2ms);
    f.HeldKb = StableRssKb(bot.Pid(), 15s);
    f.HwmKb = bench::StatusKb(bot.Pid(), "VmHWM");
    f.HeldAtStore = up.Store.Held();
    f.Holding = Seconds(Clock::now() - began);

    const Reading before = ReadNow(bot.Pid(), redisPid);
    const auto opened = Clock::now();
    up.Store.Open();
    f.AllArrived = Eventually([&] { return up.VkCount.load() - vkBefore >= accepted; }, 90s, 2ms);
    f.Drain = Seconds(Clock::now() - opened);
    f.Draining = Between(before, ReadNow(bot.Pid(), redisPid));
    std::this_thread::sleep_for(1s);  // late duplicates

    f.StorePages = up.StoreCount.load() - storeBefore;
    f.Missing = up.Held.Missing();
    f.Duplicated = up.Held.Duplicated();
    f.Stray = up.StrayCount.load();
    f.BotErrors = bot.Errors();
    return f;
}

Table TableOf(const InFlightFigures& f) {
    const double perMessageKb = static_cast<double>(f.HeldKb - f.IdleKb) /
                                static_cast<double>(std::max<std::int64_t>(1, f.Accepted));
    const Busy& d = f.Draining;
    Table t;
    t.Title = "1. in flight: " + std::to_string(f.Messages) + " message_new events at once over " +
              std::to_string(f.Connections) +
              " connections; the store answers only after the gate opens";
    t.Rows = {
        {"bot pid", std::to_string(f.BotPid), "", ""},
        {"idle RSS, just started", Fixed(Mib(f.ColdKb), 1), "MiB", ""},
        {"idle RSS after a 200-message warm-up (baseline)", Fixed(Mib(f.IdleKb), 1), "MiB", ""},
        {"RSS with all messages in flight", Fixed(Mib(f.HeldKb), 1), "MiB",
         "(VmHWM " + Fixed(Mib(f.HwmKb), 1) + " MiB)"},
        {"growth per message in flight", Fixed(perMessageKb, 2), "KB",
         "(target <= 16 KB; 1 KB = 1024 B)"},
        {"events accepted", std::to_string(f.Accepted), "",
         "of " + std::to_string(f.Messages) + " (" + std::to_string(f.Failed) + " failed)"},
        {"all posted and accepted in", Fixed(f.AcceptedIn, 2), "s", ""},
        {"all had passed Scryfall before the reading", f.PassedScryfall ? "yes" : "NO", "", ""},
        {"store requests waiting at the gate", std::to_string(f.HeldAtStore), "",
         "(held " + Fixed(f.Holding, 1) + " s in all)"},
        {"gate open -> all replies at fake VK", Fixed(f.Drain, 2), "s",
         f.AllArrived ? "" : "(NOT ALL ARRIVED)"},
        {"bot's CPU cores used while draining", Fixed(d.Bot, 2), "", DescribeThreads(d.BotThreads)},
        {"other sides' CPU cores while draining", Fixed(d.Proxy + d.Redis, 2), "",
         "(proxy " + Fixed(d.Proxy, 2) + " of " + std::to_string(f.ProxyThreads) +
             " threads, redis-server " + Fixed(d.Redis, 2) + ", machine " +
             Fixed(d.MachineShare * 100, 0) + "% busy)"},
        {"saturated while draining:", "", "", Saturated(d, f.ProxyThreads)},
        {"store pages served", std::to_string(f.StorePages), "", ""},
        {"replies per peer", "", "",
         "missing " + std::to_string(f.Missing) + ", duplicate " + std::to_string(f.Duplicated) +
             ", stray " + std::to_string(f.Stray)},
    };
    if (!f.BotErrors.empty()) t.Rows.push_back({"bot's standard error:", "", "", f.BotErrors});
    return t;
}

}  // namespace botbench
