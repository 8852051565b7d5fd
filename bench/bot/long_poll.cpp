// 1 and 2 again with Long Poll as the intake: the bot asks the fake VK's Long Poll for the events
// instead of taking them on its callback listener (CARDBOT_VK_EVENTS=longpoll,
// CARDBOT_LISTEN=off), in batches of at most LP_BATCH updates per a_check.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bot/scenarios.hpp"
#include "bot/upstreams.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/long_poll_vk.hpp"
#include "platform/http_client/client.hpp"
#include "support/loopback_http.hpp"
#include "support/redis_server.hpp"

namespace botbench {

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr std::uint16_t ADMIN_PORT = 9180;  // the bot's default admin listener

// The same event as the callback scenarios post (API before 5.103, no event_id), without the
// secret that Long Poll does not carry.
std::string update(std::int64_t peer) {
    // CARD is put into the JSON as it stands, so it must hold no quote, backslash or control
    // character.
    return std::string(R"({"type":"message_new","object":{"text":")") + CARD + R"(","peer_id":)" +
           std::to_string(peer) + R"(},"group_id":)" + std::to_string(GROUP) + "}";
}

// Both scenarios build their fake VK from this, so they differ in load and not in how VK behaves.
fakes::LongPollVk::Options longPollOptions(const Settings& s) {
    fakes::LongPollVk::Options options;
    options.GroupId = GROUP;
    options.Token = TOKEN;
    // Zero or a negative setting becomes a batch of 1, since the cast to an unsigned type would
    // turn -1 into a huge one.
    options.MaxBatch = static_cast<std::size_t>(std::max(1, s.LongPollBatch));
    // The address the bot is told to poll. Its host is LONG_POLL_HOST, so that the a_check
    // requests come through the proxy like the rest of the bot's traffic.
    options.Server = std::string("https://") + LONG_POLL_HOST + "/wh" + std::to_string(GROUP);
    options.Threads = 1;  // its own listener is not used: the proxy plays it
    return options;
}

// The bot of the callback scenarios with Long Poll as its intake and no callback listener; it
// is started once its admin listener answers, and it has polled once when this returns.
std::unique_ptr<testsupport::BotProcess> startPolling(const std::string& proxyUrl,
                                                      const fakes::LongPollVk& vk) {
    // Starts from the settings of the callback scenarios and changes the intake alone, which is
    // what makes the two sets of figures comparable.
    auto settings = BotSettingsFor(proxyUrl);
    settings.More.push_back("CARDBOT_VK_EVENTS=longpoll");
    settings.More.push_back("CARDBOT_LISTEN=off");
    // With CARDBOT_LISTEN=off nothing answers on the callback port, so the port by which the
    // process is found ready has to be the admin one.
    settings.Port = ADMIN_PORT;
    auto bot = std::make_unique<testsupport::BotProcess>(settings);
    // VK hands a new poller the position after what it holds: only what comes next is read.
    Eventually([&] { return !vk.Checks().empty(); }, 30s, 2ms);
    return bot;
}

// Peers run from peerBase to peerBase + count - 1, one event each, so a missing or repeated reply
// can be traced to its event. The events are handed to the fake VK directly, without a connection
// for each.
void pushAll(fakes::LongPollVk& vk, std::int64_t peerBase, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) vk.Push(update(peerBase + i));
}

// A running total kept by the bot since its start, warm-up included: callers take the difference
// of two readings.
double updatesHanded() {
    return testsupport::ScrapedValue(ADMIN_PORT, "cardbot_longpoll_updates_total");
}

// The card's cached list goes, and nothing else: a FLUSHALL would take the lease and the kept
// position from under the poller too.
void forgetPrices() { testsupport::RedisCli(testsupport::BOT_REDIS_PORT).Run({"DEL", CARD}); }

}  // namespace

// Holds all messages inside the bot by keeping the store from answering, reads the memory, then
// opens the gate and times the replies. The order matters: the warm-up must be over before the
// gate closes, and the memory must be read before it opens.
LongPollInFlightFigures LongPollInFlight(const Settings& s, pid_t redisPid) {
    LongPollInFlightFigures f;
    f.Messages = s.Messages;
    f.Batch = s.LongPollBatch;
    Upstreams up(static_cast<std::size_t>(s.Messages));
    fakes::LongPollVk vk(longPollOptions(s));
    // Set before the proxy and the bot start, since the bot's first a_check already needs it. The
    // fake VK is declared before the proxy and so outlives it.
    up.LongPoll = &vk;
    const auto botConnectionsPerHost =
        static_cast<unsigned>(platform::http::ClientOptions{}.MaxConnectionsPerHost);
    // The store's held requests, and the a_check that waits beside them.
    LoadProxy proxy(botConnectionsPerHost + 16, up);
    f.ProxyThreads = proxy.Threads();
    // A full flush is fine before the bot starts. Once it polls, forgetPrices takes its place.
    FlushRedis();
    const auto bot = startPolling(proxy.Url(), vk);
    f.BotPid = bot->Pid();
    std::fprintf(stderr, "bot_bench: in flight over Long Poll: bot pid %d\n",
                 static_cast<int>(bot->Pid()));

    // Opens the connections and pools that later messages reuse, so that their memory is part of
    // the baseline and not of the growth per message.
    pushAll(vk, WARM_PEERS, WARM_MESSAGES);
    Eventually([&] { return up.Warm.Missing() == 0; }, 30s, 2ms);
    // The warm-up has left the card's list in Redis. With it there, the messages below would be
    // answered from the cache and would never wait at the store.
    forgetPrices();
    std::this_thread::sleep_for(1s);
    f.IdleKb = StableRssKb(bot->Pid(), 5s);

    // Closed before the first push, or the earliest messages could be answered and leave memory
    // before it is read.
    up.Store.Close();
    // These totals already hold the warm-up's share, so what follows works with differences from
    // here.
    const auto scryfallBefore = up.ScryfallCount.load();
    const auto vkBefore = up.VkCount.load();
    const double handedBefore = updatesHanded();
    const auto checksBefore = vk.Checks().size();
    const auto began = Clock::now();
    pushAll(vk, HOLD_PEERS, s.Messages);
    const auto messages = static_cast<double>(s.Messages);
    // "Handed" is the bot's own count, read over HTTP from its admin listener, hence the longer
    // pause between tries than for the counters held in this process.
    f.AllRead = Eventually([&] { return updatesHanded() - handedBefore >= messages; }, 60s, 20ms);
    f.ReadIn = Seconds(Clock::now() - began);
    f.Checks = vk.Checks().size() - checksBefore;
    const auto wanted = static_cast<std::uint64_t>(s.Messages);
    // Waits until Scryfall has had as many requests as there are messages, so that the memory is
    // read with the messages at the same stage, waiting for the store.
    f.PassedScryfall =
        Eventually([&] { return up.ScryfallCount.load() - scryfallBefore >= wanted; }, 30s, 2ms);
    f.HeldKb = StableRssKb(bot->Pid(), 15s);
    f.HwmKb = bench::StatusKb(bot->Pid(), "VmHWM");
    // Bounded by the bot's connections per host, so it can be far below the number of messages:
    // the others wait inside the bot.
    f.HeldAtStore = up.Store.Held();

    // Read right before the gate opens, so the CPU figures cover the drain and not the reading of
    // the batches.
    const Reading before = ReadNow(bot->Pid(), redisPid);
    const auto opened = Clock::now();
    up.Store.Open();
    // This counts sends and not peers, so a duplicate could stand in for a missing reply. Missing
    // and Duplicated below, kept per peer, settle that.
    f.AllArrived = Eventually([&] { return up.VkCount.load() - vkBefore >= wanted; }, 90s, 2ms);
    f.Drain = Seconds(Clock::now() - opened);
    f.Draining = Between(before, ReadNow(bot->Pid(), redisPid));
    std::this_thread::sleep_for(1s);  // late duplicates

    f.Missing = up.Held.Missing();
    f.Duplicated = up.Held.Duplicated();
    f.Stray = up.StrayCount.load();
    f.BotErrors = bot->Errors();
    vk.Close();  // before the proxy goes: a waiting a_check holds one of its threads
    return f;
}

// "callback" holds the figures of the same scenario over the callback listener, or is null when
// there are none, and then the comparisons are left out.
Table TableOf(const LongPollInFlightFigures& f, const InFlightFigures* callback) {
    // Growth from 20,000 KB to 30,000 KB over 1,000 messages gives 10.00 KB each. The divisor is
    // at least 1, so no messages means no division by zero.
    const auto perMessage = [](long held, long idle, double messages) {
        return static_cast<double>(held - idle) / std::max(1.0, messages);
    };
    // Divides by the events pushed, as Long Poll has no "ok" to count. The callback figure beside
    // it divides by the events accepted.
    const double perMessageKb = perMessage(f.HeldKb, f.IdleKb, f.Messages);
    Table t;
    t.Title = "1b. in flight over Long Poll: the fake VK holds " + std::to_string(f.Messages) +
              " message_new events, read in batches of " + std::to_string(f.Batch) +
              "; the store answers only after the gate opens";
    t.Rows = {
        {"bot pid", std::to_string(f.BotPid), "", ""},
        {"idle RSS after a 200-message warm-up (baseline)", Fixed(Mib(f.IdleKb), 1), "MiB", ""},
        {"RSS with all messages in flight", Fixed(Mib(f.HeldKb), 1), "MiB",
         "(VmHWM " + Fixed(Mib(f.HwmKb), 1) + " MiB)"},
        {"growth per message in flight", Fixed(perMessageKb, 2), "KB",
         callback == nullptr ? ""
                             : "(Callback: " +
                                   Fixed(perMessage(callback->HeldKb, callback->IdleKb,
                                                    static_cast<double>(callback->Accepted)),
                                         2) +
                                   " KB)"},
        {"all read and handed to work in", Fixed(f.ReadIn, 2), "s",
         (f.AllRead ? "" : "(NOT ALL READ) ") + std::string("(") + std::to_string(f.Checks) +
             " a_check requests" +
             (callback == nullptr
                  ? ""
                  : "; Callback: all posted and accepted in " + Fixed(callback->AcceptedIn, 2) +
                        " s over " + std::to_string(callback->Connections) + " connections") +
             ")"},
        {"all had passed Scryfall before the reading", f.PassedScryfall ? "yes" : "NO", "", ""},
        {"store requests waiting at the gate", std::to_string(f.HeldAtStore), "", ""},
        {"gate open -> all replies at fake VK", Fixed(f.Drain, 2), "s",
         (f.AllArrived ? "" : "(NOT ALL ARRIVED) ") +
             (callback == nullptr ? std::string()
                                  : "(Callback: " + Fixed(callback->Drain, 2) + " s)")},
        {"bot's CPU cores used while draining", Fixed(f.Draining.Bot, 2), "",
         DescribeThreads(f.Draining.BotThreads)},
        {"saturated while draining:", "", "", Saturated(f.Draining, f.ProxyThreads)},
        {"replies per peer", "", "",
         "missing " + std::to_string(f.Missing) + ", duplicate " + std::to_string(f.Duplicated) +
             ", stray " + std::to_string(f.Stray)},
    };
    if (!f.BotErrors.empty()) t.Rows.push_back({"bot's standard error:", "", "", f.BotErrors});
    return t;
}

// Measures the steady rate when the card's list is cached: one message fills the cache, a pusher
// thread keeps a bounded number of events outstanding, and the counters are read at both ends of a
// run of HitSeconds after a second of ramp-up.
LongPollHitFigures LongPollHitPath(const Settings& s, pid_t redisPid) {
    LongPollHitFigures f;
    f.Seconds = s.HitSeconds;
    f.Window = s.Window;
    f.Batch = s.LongPollBatch;
    f.ProxyThreads = s.ProxyThreads;
    Upstreams up(0);
    fakes::LongPollVk vk(longPollOptions(s));
    up.LongPoll = &vk;
    LoadProxy proxy(s.ProxyThreads, up);
    FlushRedis();
    const auto bot = startPolling(proxy.Url(), vk);
    f.BotPid = bot->Pid();
    std::fprintf(stderr, "bot_bench: hit path over Long Poll: bot pid %d\n",
                 static_cast<int>(bot->Pid()));

    // One miss writes the entry, as in service; every later message is a hit.
    pushAll(vk, HIT_PEERS - 1, 1);
    // The first event's peer lies just below HIT_PEERS, outside the range the pusher uses. Waiting
    // for its reply keeps the load from starting while the cache is still empty.
    Eventually([&] { return up.VkCount.load() >= 1; }, 30s, 2ms);

    // The pusher keeps at most WINDOW events held at VK or in work: the bot reads whatever VK
    // holds, so an open loop would only grow what waits.
    std::atomic<bool> stop{false};
    // Also the offset of the next peer, so no two events of the run share one.
    std::atomic<std::int64_t> pushed{0};
    // Taken after the first reply, so that the warm-up message does not count as an answer to a
    // pushed event.
    const auto repliesBefore = up.VkCount.load();
    std::thread pusher([&] {
        pthread_setname_np(pthread_self(), POSTER_THREAD);
        while (!stop.load()) {
            const auto answered = static_cast<std::int64_t>(up.VkCount.load() - repliesBefore);
            // With a window of 256, 1,000 pushed and 800 answered, 200 are outstanding and there
            // is room for 56. With a batch of 100 the chunk is then 56. Once all 1,000 are
            // answered the room is 256 and the chunk 100.
            const std::int64_t room = s.Window - (pushed.load() - answered);
            if (room <= 0) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            const std::int64_t chunk = std::min<std::int64_t>(room, s.LongPollBatch);
            pushAll(vk, HIT_PEERS + pushed.load(), chunk);
            pushed.fetch_add(chunk);
        }
    });
    std::this_thread::sleep_for(1s);  // ramp-up, not counted
    // A second starting point beside repliesBefore: that one serves the pusher's window from its
    // first event, this one leaves the ramp-up out of the measured rate.
    const auto countedFrom = up.VkCount.load();
    const auto checksBefore = vk.Checks().size();
    const Reading a = ReadNow(bot->Pid(), redisPid);
    std::this_thread::sleep_for(std::chrono::seconds(s.HitSeconds));
    f.Messages = static_cast<double>(up.VkCount.load() - countedFrom);
    // Taken right after the reply count, as at the start, so the messages and the CPU time cover
    // nearly the same stretch.
    const Reading b = ReadNow(bot->Pid(), redisPid);
    f.Checks = vk.Checks().size() - checksBefore;
    f.Run = Between(a, b);
    stop = true;
    // Joined before the wait below, so the number of pushed events no longer moves while replies
    // are compared with it.
    pusher.join();
    // Lets the bot answer what is still outstanding, so that its standard error is read after the
    // work and not in the middle of it. These late replies are not part of the measured count.
    Eventually(
        [&] {
            return static_cast<std::int64_t>(up.VkCount.load() - repliesBefore) >= pushed.load();
        },
        30s, 2ms);
    // Takes off the one miss that filled the cache: a count of 3 gives 2. The count is unsigned,
    // so it is raised to at least 1 first, or 0 - 1 would wrap round to a huge number.
    f.StoreRequests = std::max<std::uint64_t>(up.StoreCount.load(), 1) - 1;
    f.BotErrors = bot->Errors();
    vk.Close();
    return f;
}

Table TableOf(const LongPollHitFigures& f, const HitFigures* callback) {
    const Busy& r = f.Run;
    const double rate = f.Messages / r.Wall;
    // Cores used times wall time is CPU seconds: 0.5 cores over 10 s is 5 s, and over 50,000
    // messages that is 100 us each.
    const double botPer = r.Bot * r.Wall / std::max(1.0, f.Messages) * 1e6;
    Table t;
    t.Title = "2b. hit path over Long Poll: the card's entry in Redis; for " +
              std::to_string(f.Seconds) + " s at most " + std::to_string(f.Window) +
              " events held at VK or in work, read in batches of " + std::to_string(f.Batch);
    std::string rateNote = "(" + Fixed(f.Messages, 0) + " replies in " + Fixed(r.Wall, 2) + " s";
    std::string cpuNote;
    // The same two formulas applied to the callback run, with that run's own wall time, as the two
    // need not have lasted equally long.
    if (callback != nullptr) {
        const Busy& c = callback->Run;
        const double callbackRate = callback->Messages / c.Wall;
        rateNote += "; Callback: " + Fixed(callbackRate, 0) + " msg/s";
        cpuNote = "(Callback: " + Fixed(c.Bot * c.Wall / callback->Messages * 1e6, 1) + " us)";
    }
    rateNote += ")";
    // 50,000 messages over 1,000 requests are 50 each. A mean well below the batch size in the
    // title says that polls often found less than a full batch waiting.
    const double perCheck = f.Messages / std::max<double>(1.0, static_cast<double>(f.Checks));
    t.Rows = {
        {"bot pid", std::to_string(f.BotPid), "", ""},
        {"bot: messages answered", Fixed(rate, 0), "msg/s", rateNote},
        {"bot: CPU per message (utime+stime)", Fixed(botPer, 1), "us", cpuNote},
        {"a_check requests during the run", std::to_string(f.Checks), "",
         "(" + Fixed(perCheck, 1) + " messages each)"},
        {"store requests after the one miss", std::to_string(f.StoreRequests), "", ""},
        {"who was busy during the bot's run (CPU cores used):", "", "", ""},
        {"bot, all threads", Fixed(r.Bot, 2), "", DescribeThreads(r.BotThreads), 1},
        {"fake proxy (TLS for VK, its Long Poll and Scryfall)", Fixed(r.Proxy, 2), "",
         "(of " + std::to_string(f.ProxyThreads) + " threads)", 1},
        {"redis-server", Fixed(r.Redis, 2), "", "", 1},
        {"whole machine", Fixed(r.MachineCores(), 2), "",
         "(of " + std::to_string(std::thread::hardware_concurrency()) +
             "; other helpers share the machine)",
         1},
        {"saturated:", "", "", Saturated(r, f.ProxyThreads)},
    };
    if (!f.BotErrors.empty()) t.Rows.push_back({"bot's standard error:", "", "", f.BotErrors});
    return t;
}

}  // namespace botbench
