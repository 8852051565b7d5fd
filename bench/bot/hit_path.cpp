// 2. The hit path: messages/s and CPU per message with the card's entry in Redis, beside the bare
// cost of the same round trips made with blocking libraries.

#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bot/posters.hpp"
#include "bot/scenarios.hpp"
#include "bot/upstreams.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "support/loopback_http.hpp"
#include "support/redis_server.hpp"

namespace botbench {

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Posting threads of the measured run: 16 connections at a window of 2000 need fewer than two.
constexpr unsigned POSTER_THREADS = 2;

// libcurl calls this once for each piece of a response, so it appends, and the loop has to clear
// the string before the next transfer. `user` is whatever CURLOPT_WRITEDATA was given, here a
// std::string. Returning anything but the full byte count makes libcurl abort the transfer with a
// write error.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Claims every byte as consumed. Without a write function libcurl would print the VK replies to
// standard output.
std::size_t drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One thread of the bare loop: the hit's three round trips with blocking libraries, on
// kept-alive connections, until `until`.
BareFigures bareLoop(const std::string& proxy, const std::string& vkUrl, Clock::time_point until) {
    pthread_setname_np(pthread_self(), BARE_THREAD);
    // The proxy ends TLS with certificates from this test CA, so without the file libcurl's peer
    // verification would fail and every operation would count as a failure.
    const std::string caFile = fakes::TestCa::Shared().CaFile();
    const std::string userAgent = platform::http::ClientOptions{}.UserAgent;  // the bot's own
    redisContext* redis = redisConnect("127.0.0.1", testsupport::BOT_REDIS_PORT);
    std::string body;
    // libcurl keeps only a pointer to this list, so it must stay alive until the handle that uses
    // it is cleaned up.
    curl_slist* accept = curl_slist_append(nullptr, "Accept: application/json;q=0.9,*/*;q=0.8");
    // Builds a handle that is reused for all of a thread's operations, since reuse is what keeps
    // its connection and TLS session open between them. libcurl copies the string options, so a
    // temporary URL may be passed.
    const auto easy = [&](const std::string& url, bool keepBody) {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        // Keeps libcurl from using signals for timeouts, which is unsuitable with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
        if (keepBody) {
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, accept);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&body));
        } else {
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &drop);
        }
        return h;
    };
    CURL* scryfall = easy("https://api.scryfall.com/cards/named?fuzzy=Lightning+Bolt", true);
    CURL* vk = easy("https://api.vk.com" + vkUrl, false);
    const char* argv[] = {"GET", CARD};
    // Lengths go to hiredis explicitly, so the key is sent by length; the 3 is that of "GET" and
    // must change with it.
    const std::size_t lengths[] = {3, std::strlen(CARD)};

    BareFigures out;
    out.Threads = 1;
    // Both clocks start after the handles are built. The first pass still pays for the connections
    // and TLS handshakes, which a longer run spreads over more operations.
    const double cpuStart = bench::CallingThreadCpu();
    const auto began = Clock::now();
    // The deadline is looked at only between operations, so the last one may end after it; Wall is
    // therefore measured, not assumed. A hiredis context with `err` set cannot be reused, so a
    // failed connection ends the loop, possibly with no operations at all.
    while (Clock::now() < until && redis != nullptr && redis->err == 0) {
        auto* reply = static_cast<redisReply*>(redisCommandArgv(redis, 2, argv, lengths));
        const bool hit = reply != nullptr && reply->type == REDIS_REPLY_STRING;
        if (reply != nullptr) freeReplyObject(reply);
        body.clear();
        const bool fetched = curl_easy_perform(scryfall) == CURLE_OK && !body.empty();
        const bool sent = curl_easy_perform(vk) == CURLE_OK;
        ++out.Ops;
        // A failed operation still counts in Ops, so Failures is a part of Ops and not an addition
        // to it.
        if (!hit || !fetched || !sent) ++out.Failures;
    }
    out.Wall = Seconds(Clock::now() - began);
    out.Cpu = bench::CallingThreadCpu() - cpuStart;
    curl_easy_cleanup(scryfall);
    curl_easy_cleanup(vk);
    curl_slist_free_all(accept);
    if (redis != nullptr) redisFree(redis);
    return out;
}

// `threads` bare loops at once for `seconds`, their figures summed.
BareFigures bareLoops(int threads, int seconds, const std::string& proxy,
                      const std::string& vkUrl) {
    // Sized in full before any thread starts, so the references the threads hold stay valid. Each
    // thread writes its own element alone, and the joins come before the sums, so no lock is
    // needed.
    std::vector<BareFigures> each(static_cast<std::size_t>(threads));
    {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> running;
        for (auto& figures : each) {
            running.emplace_back(
                [&figures, &proxy, &vkUrl, until] { figures = bareLoop(proxy, vkUrl, until); });
        }
        for (auto& t : running) t.join();
    }
    BareFigures total;
    for (const auto& f : each) {
        total.Threads += f.Threads;
        total.Ops += f.Ops;
        total.Failures += f.Failures;
        total.Cpu += f.Cpu;
        // The loops run side by side, so their time is the longest one, not the sum: 4 threads
        // with 1,000 operations each in 10 s make 4,000 in 10 s, or 400 a second.
        total.Wall = std::max(total.Wall, f.Wall);
    }
    return total;
}

}  // namespace

// Primes the cache with one message, measures the bot between two readings under steady load,
// drains it, then runs the bare loop through the same proxy. Upstreams, proxy and bot are declared
// in that order so that they are destroyed in reverse: the bot goes first, and the proxy never
// outlives the counters it uses.
HitFigures HitPath(const Settings& s, pid_t redisPid) {
    HitFigures f;
    f.Connections = s.HitConnections;
    f.Seconds = s.HitSeconds;
    f.Window = s.Window;
    f.ProxyThreads = s.ProxyThreads;
    Upstreams up(0);
    LoadProxy proxy(s.ProxyThreads, up);
    // Emptied before the priming message, so that message must miss and this bot writes the entry
    // itself.
    FlushRedis();
    testsupport::BotProcess bot(BotSettingsFor(proxy.Url()));
    f.BotPid = bot.Pid();
    std::fprintf(stderr, "bot_bench: hit path: bot pid %d\n", static_cast<int>(bot.Pid()));

    // One miss writes the entry, as in service; every later message is a hit.
    PostAll(HIT_PEERS - 1, 1, 1, 1);
    Eventually([&] { return up.VkCount.load() >= 1; }, 30s, 2ms);
    const auto cached = testsupport::RedisCli(testsupport::BOT_REDIS_PORT).Run({"GET", CARD});
    f.CachedBytes = cached.Text.size();
    // Counts offers by their "Name" keys; searching on from `at + 1` moves past each match. An
    // absent entry gives 0.
    for (auto at = cached.Text.find("\"Name\""); at != std::string::npos;
         at = cached.Text.find("\"Name\"", at + 1)) {
        ++f.CachedOffers;
    }
    // Taken after the priming message, so its connections and store request stay out of the run's
    // figures.
    const auto connectionsBefore = proxy.Connections();
    const auto storeBefore = up.StoreCount.load();

    auto plan = std::make_shared<PostPlan>();
    plan->PeerBase = HIT_PEERS;
    // A count that is never reached: only Stop ends the posting.
    plan->Count = INT64_MAX;
    plan->Window = s.Window;
    plan->Replies = &up.VkCount;
    plan->RepliesBefore = up.VkCount.load();
    {
        Posters posters(plan, s.HitConnections, POSTER_THREADS);
        std::this_thread::sleep_for(1s);  // ramp-up, not counted
        // The reply count is read just before the process reading here and again at the end, so
        // the small delay between the two falls on both sides alike.
        const auto repliesBefore = up.VkCount.load();
        const Reading a = ReadNow(bot.Pid(), redisPid);
        std::this_thread::sleep_for(std::chrono::seconds(s.HitSeconds));
        f.Messages = static_cast<double>(up.VkCount.load() - repliesBefore);
        const Reading b = ReadNow(bot.Pid(), redisPid);
        f.Run = Between(a, b);
        f.BotConnections = proxy.Connections() - connectionsBefore;
        plan->Stop = true;
    }
    // Lets replies catch up with accepted messages, for at most 30 s, so that leftover work does
    // not compete with the bare loop and the store count below covers the late messages too.
    Eventually(
        [&] {
            return static_cast<std::int64_t>(up.VkCount.load() - plan->RepliesBefore) >=
                   plan->Accepted.load();
        },
        30s, 2ms);
    f.StoreRequests = up.StoreCount.load() - storeBefore;

    // The bare loop, through the same proxy and redis-server, with the VK URL the bot sent.
    const double proxyBefore = bench::NamedThreadsCpu(getpid(), PROXY_THREAD);
    const auto bareConnectionsBefore = proxy.Connections();
    f.Bare = bareLoops(s.BareThreads, s.BareSeconds, proxy.Url(), up.VkSample());
    // CPU seconds over elapsed seconds give cores: 12 s of CPU in 10 s is 1.2 cores. The proxy's
    // threads belong to this process, hence getpid(). The tiny floor avoids dividing by zero if no
    // loop ran.
    f.BareProxyCores = (bench::NamedThreadsCpu(getpid(), PROXY_THREAD) - proxyBefore) /
                       std::max(1e-9, f.Bare.Wall);
    f.BareConnections = proxy.Connections() - bareConnectionsBefore;
    f.BotErrors = bot.Errors();
    return f;
}

Table TableOf(const HitFigures& f) {
    const Busy& r = f.Run;
    const double rate = f.Messages / r.Wall;
    // Cores times seconds give CPU seconds, here spread over the messages in microseconds: 1.5
    // cores for 10 s over 60,000 messages is 250 us.
    const double botPer = r.Bot * r.Wall / f.Messages * 1e6;
    const double barePer =
        f.Bare.Cpu / static_cast<double>(std::max<std::int64_t>(1, f.Bare.Ops)) * 1e6;
    const double bareRate = static_cast<double>(f.Bare.Ops) / std::max(1e-9, f.Bare.Wall);
    const std::string threads = std::to_string(f.ProxyThreads) + " threads";
    Table t;
    t.Title = "2. hit path: the card's entry in Redis; " + std::to_string(f.Connections) +
              " connections for " + std::to_string(f.Seconds) + " s, at most " +
              std::to_string(f.Window) + " messages between acceptance and reply";
    t.Rows = {
        {"bot pid", std::to_string(f.BotPid), "", ""},
        {"cached entry", std::to_string(f.CachedBytes), "bytes",
         "(" + std::to_string(f.CachedOffers) + " offers)"},
        {"bot: messages answered", Fixed(rate, 0), "msg/s",
         "(" + Fixed(f.Messages, 0) + " replies in " + Fixed(r.Wall, 2) + " s)"},
        {"bot: CPU per message (utime+stime)", Fixed(botPer, 1), "us", ""},
        {"store requests during the run", std::to_string(f.StoreRequests), "",
         "(after the one miss)"},
        {"bare: GET + 2 HTTPS GETs", Fixed(bareRate, 0), "op/s",
         "(" + std::to_string(f.Bare.Threads) + " threads, " + std::to_string(f.Bare.Ops) +
             " ops, " + std::to_string(f.Bare.Failures) + " failed)"},
        {"bare: CPU per op (the loop threads alone)", Fixed(barePer, 1), "us", ""},
        {"ratio: bot CPU per message / bare CPU per op", Fixed(botPer / barePer, 2), "x", ""},
        {"ratio: bot msg/s / bare op/s", Fixed(rate / bareRate, 2), "x", ""},
        {"connections opened at the proxy: bot run / bare loop",
         std::to_string(f.BotConnections) + " / " + std::to_string(f.BareConnections), "", ""},
        {"who was busy during the bot's run (CPU cores used):", "", "", ""},
        {"bot, all threads", Fixed(r.Bot, 2), "", DescribeThreads(r.BotThreads), 1},
        {"fake proxy (TLS for VK and Scryfall)", Fixed(r.Proxy, 2), "", "(of " + threads + ")", 1},
        {"posting client", Fixed(r.Posters, 2), "", "", 1},
        {"redis-server", Fixed(r.Redis, 2), "", "", 1},
        {"whole machine", Fixed(r.MachineCores(), 2), "",
         "(of " + std::to_string(std::thread::hardware_concurrency()) +
             "; other helpers share the machine)",
         1},
        {"fake proxy during the bare loop", Fixed(f.BareProxyCores, 2), "", "(of " + threads + ")",
         1},
        {"saturated:", "", "", Saturated(r, f.ProxyThreads)},
    };
    if (!f.BotErrors.empty()) t.Rows.push_back({"bot's standard error:", "", "", f.BotErrors});
    return t;
}

}  // namespace botbench
