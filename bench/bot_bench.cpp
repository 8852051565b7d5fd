// The whole bot under load: the shipped release binary in a private network namespace, with a
// real redis-server on localhost:6379 and one fake proxy (http_proxy / https_proxy, TLS
// terminated with the test CA that the bot trusts through SSL_CERT_FILE) that plays the VK API,
// Scryfall and the store, told apart by Host. The Scryfall pace is lifted
// (CARDBOT_SCRYFALL_INTERVAL_MS=0): it is the production cap, and here the bot itself is measured.
//
// 1. In-flight capacity. The store answers only once a gate opens. MESSAGES message_new events
//    (distinct peer ids) are posted at once over CONNECTIONS keep-alive connections; once all are
//    accepted, all have passed Scryfall and the bot's RSS is stable, its VmRSS is read against
//    its idle RSS (after a warm-up of the same connections, so that connection and pool costs are
//    in the baseline; the posting connections are closed before the reading): growth per message
//    in flight. The bot sends at most 64 requests at a time to one host (its HTTP client's
//    MaxConnectionsPerHost), so 64 wait at the gate and the rest in its HTTP client's line. Then
//    the gate opens: the time until every reply reached fake VK, and how many peers got none or
//    more than one.
// 2. Hit path. A fresh bot, the card's entry in Redis (written by the bot itself on one miss);
//    events posted from HIT_CONNECTIONS connections for HIT_SECONDS with at most WINDOW messages
//    between acceptance and reply (the bot answers "ok" before it works, so an open loop would
//    only grow a backlog). Messages/s counted at fake VK, the bot's utime+stime per message, and
//    the CPU of every side, to say which one saturated.
//    Beside it, in the same run and through the same proxy and redis-server, the bare cost of
//    the same outside work: BARE_THREADS threads each doing, in a tight loop, one hiredis GET of
//    the same key, one libcurl HTTPS GET of the same Scryfall URL and one of the VK URL the bot
//    sent (captured from its traffic, so the same bytes), blocking calls on kept-alive
//    connections. That is the floor of what a hit must do on the wire with the same libraries;
//    what the bot spends beyond it is its own: the callback's HTTP server side, the event and card
//    decoding, the reply text, coroutines and the curl multi worker.
//
// Settings come from the environment (defaults in Settings). Prints a table; asserts nothing on
// time. Needs root (or unprivileged user namespaces) and redis-server; bench/bot.sh runs it.

#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "e2e/namespace.hpp"
#include "e2e/process.hpp"
#include "fakes/fake_proxy.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "proc.hpp"
#include "support/loopback_http.hpp"
#include "support/read_file.hpp"
#include "support/redis_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* SECRET = "bench-secret";
constexpr const char* TOKEN = "bench-token";
constexpr std::int64_t GROUP = 4242;
constexpr const char* CARD = "Lightning Bolt";
constexpr std::uint16_t REDIS_PORT = 6379;
constexpr int WARM_MESSAGES = 200;
// The bot's pool for store pages (WORK_THREADS in main.cpp).
constexpr double WORK_THREADS = 2;

// Peer ids by phase, so that a stray reply is told from a missing one.
constexpr std::int64_t HOLD_PEERS = 2'000'000'000;
constexpr std::int64_t WARM_PEERS = 3'000'000'000;
constexpr std::int64_t HIT_PEERS = 4'000'000'000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long envNumber(const char* name, long fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return std::strtol(value, nullptr, 10);
}

struct Settings {
    int Messages = static_cast<int>(envNumber("MESSAGES", 10'000));
    int Connections = static_cast<int>(envNumber("CONNECTIONS", 500));
    int HitSeconds = static_cast<int>(envNumber("HIT_SECONDS", 10));
    int HitConnections = static_cast<int>(envNumber("HIT_CONNECTIONS", 16));
    int Window = static_cast<int>(envNumber("WINDOW", 2000));
    unsigned ProxyThreads = static_cast<unsigned>(envNumber("PROXY_THREADS", 8));
    int BareThreads = static_cast<int>(envNumber("BARE_THREADS", 4));
    int BareSeconds = static_cast<int>(envNumber("BARE_SECONDS", 3));
};

// A real Scryfall card document (5 KB), renamed to CARD; without the shared fixtures, a minimal
// one.
std::string cardDocument() {
    if (const std::string fixtures = testsupport::Fixtures(); !fixtures.empty()) {
        std::string text = testsupport::ReadFile(
            fixtures + "/scryfall/normal_named_fuzzy_aust_com_austere_command.json");
        const std::string from = "\"name\": \"Austere Command\"";
        if (const auto at = text.find(from); at != std::string::npos) {
            text.replace(at, from.size(), std::string("\"name\": \"") + CARD + "\"");
            return text;
        }
    }
    return std::string(R"({"object":"card","name":")") + CARD + R"(","layout":"normal"})";
}

// A results page in the store's layout (PAGE_STRUCTURE.md of the shared fixtures: ten cells
// per row with paired classes, the name link's text starting with a line feed, rows alternating
// their class per printing) with the prices as plain text, as the pages of 2018-2019 had them.
// The saved page of 2015 has sprite prices, which give no offers, and so no reply worth the
// name; 25 rows as on that page.
std::string storePage() {
    std::string page =
        "<html><head><meta charset=\"utf-8\"><title>Search results</title></head><body>"
        "<table id=\"search_results_table\"><tr><td colspan=\"10\"></td></tr>";
    for (int i = 0; i < 25; ++i) {
        const std::string row = i / 3 % 2 == 0 ? "deckdbbody" : "deckdbbody2";
        const auto cell = [&](int n, const std::string& content) {
            return "<td class=\"" + row + " search_results_" + std::to_string(n) + "\">" + content +
                   "</td>";
        };
        page += "<tr class=\"" + row + "_row\">";
        page += cell(1, "<b><a href=\"http://sales.starcitygames.com/carddisplay.php?product=" +
                            std::to_string(166804 + i) +
                            "\" class=\"card_popup\">\nLightning Bolt</a></b>");
        page += cell(2, "<a href=\"http://sales.starcitygames.com//category.php?cat=" +
                            std::to_string(5137 + i / 3) + "\">Edition " + std::to_string(i / 3) +
                            " &amp; Promos</a>");
        page += cell(3, "<img src=\"/images/mana/r.gif\" alt=\"R\" class=\"mana\">");
        page += cell(4, "Instant") + cell(5, "") + cell(6, "C");
        page += cell(7, "<a href=\"http://www.starcitygames.com/pages/cardconditions\">" +
                            std::string(i % 3 == 0   ? "NM/M"
                                        : i % 3 == 1 ? "SP"
                                                     : "MP") +
                            "</a>");
        page += cell(8, std::to_string(4 + i) + " in stock");
        page += cell(9, "$" + std::to_string(1 + i % 7) + "." + std::to_string(10 + i * 3 % 89));
        page += cell(10, "<input type=\"submit\" value=\"Add to cart\">") + "</tr>\n";
    }
    return page + "</table></body></html>";
}

// ---- what /proc says

long statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":"))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

struct Task {
    pid_t Tid = 0;
    std::string Name;
};

std::vector<Task> tasksOf(pid_t pid) {
    std::vector<Task> tasks;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(bench::TaskDir(pid), ec)) {
        tasks.push_back({static_cast<pid_t>(std::stol(entry.path().filename().string())),
                         bench::FirstLine(entry.path() / "comm")});
    }
    return tasks;
}

std::set<pid_t> ownTids() {
    std::set<pid_t> tids;
    for (const auto& t : tasksOf(getpid())) tids.insert(t.Tid);
    return tids;
}

// The threads of this process that were not there in `before`: those a constructor started.
std::vector<pid_t> startedSince(const std::set<pid_t>& before) {
    std::vector<pid_t> started;
    for (const auto tid : ownTids()) {
        if (!before.contains(tid)) started.push_back(tid);
    }
    return started;
}

double threadsCpu(pid_t pid, const std::vector<pid_t>& tids) {
    double sum = 0;
    for (const auto tid : tids) sum += bench::ThreadCpu(pid, tid);
    return sum;
}

// CPU seconds of each of the bot's threads, by tid (with its name).
std::map<pid_t, std::pair<std::string, double>> perThreadCpu(pid_t pid) {
    std::map<pid_t, std::pair<std::string, double>> cpu;
    for (const auto& t : tasksOf(pid)) {
        cpu[t.Tid] = {t.Name, bench::ThreadCpu(pid, t.Tid)};
    }
    return cpu;
}

// The bot's threads by role, over a window between two readings of perThreadCpu. Only the curl
// worker names itself; the others are told apart by start-up order (main.cpp): the main thread,
// then the work pool (store pages, the Scryfall pacer), then the curl worker, then the server's
// loops with its control thread.
struct ThreadUse {
    double Client = 0;       // the curl worker
    double Work = 0;         // the work pool, both threads
    double BusiestWork = 0;  // its busier thread
    double Loops = 0;        // the server's loops, main and control threads
    double BusiestLoop = 0;
};

ThreadUse threadUse(pid_t pid, const std::map<pid_t, std::pair<std::string, double>>& a,
                    const std::map<pid_t, std::pair<std::string, double>>& b, double wall) {
    pid_t client = 0;
    for (const auto& [tid, named] : b) {
        if (named.first == "http-client") client = tid;
    }
    ThreadUse use;
    for (const auto& [tid, named] : b) {
        const auto it = a.find(tid);
        const double cores = (named.second - (it != a.end() ? it->second.second : 0)) / wall;
        if (tid == client) {
            use.Client += cores;
        } else if (tid != pid && tid < client) {
            use.Work += cores;
            use.BusiestWork = std::max(use.BusiestWork, cores);
        } else {
            use.Loops += cores;
            use.BusiestLoop = std::max(use.BusiestLoop, cores);
        }
    }
    return use;
}

// Which side set the pace: a thread near a full core, else a pool near all of its threads.
const char* saturated(const ThreadUse& use, double proxyCores, unsigned proxyThreads,
                      double redisCores, double machineShare) {
    if (use.Client > 0.9) return "the bot's curl worker thread (one curl multi for every transfer)";
    if (use.Work > 0.8 * WORK_THREADS) {
        return "the bot's work pool (store pages are parsed there)";
    }
    if (use.BusiestLoop > 0.9) return "one of the bot's loop threads";
    if (proxyCores > 0.9 * proxyThreads) return "the fake proxy";
    if (redisCores > 0.9) return "redis-server";
    if (machineShare > 0.9) return "the machine as a whole";
    return "no thread near a full core: latency-bound at this concurrency";
}

struct MachineCpu {
    double Busy = 0;  // seconds of all CPUs
    double Total = 0;
};

MachineCpu machineCpu() {
    std::istringstream fields(bench::FirstLine("/proc/stat"));
    std::string label;
    fields >> label;
    std::vector<unsigned long long> v;
    for (unsigned long long x; fields >> x;) v.push_back(x);
    MachineCpu m;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (std::size_t i = 0; i < v.size() && i < 8; ++i) m.Total += static_cast<double>(v[i]) / tick;
    m.Busy = m.Total - (static_cast<double>(v.size() > 4 ? v[3] + v[4] : 0) / tick);
    return m;
}

std::string loadAverage() {
    std::istringstream fields(bench::FirstLine("/proc/loadavg"));
    std::string a, b, c;
    fields >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---- the fake upstreams

// Holds callers until it opens. Each held store request blocks one proxy thread: the proxy is
// given more threads than the bot opens connections to one host.
class Gate {
public:
    void Close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void Pass() {
        std::unique_lock lock(mutex_);
        if (open_) return;
        held_.fetch_add(1);
        opened_.wait(lock, [this] { return open_; });
        held_.fetch_sub(1);
    }
    int Held() const { return held_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
    std::atomic<int> held_{0};
};

// Replies per peer for one range of peer ids.
class PeerCounts {
public:
    PeerCounts(std::int64_t base, std::size_t count) : base_(base), counts_(count) {}
    bool Add(std::int64_t peer) {
        if (peer < base_ || peer >= base_ + static_cast<std::int64_t>(counts_.size())) return false;
        counts_[static_cast<std::size_t>(peer - base_)].fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    std::size_t Missing() const {
        return static_cast<std::size_t>(std::count_if(counts_.begin(), counts_.end(),
                                                      [](const auto& c) { return c.load() == 0; }));
    }
    std::size_t Duplicated() const {
        return static_cast<std::size_t>(std::count_if(counts_.begin(), counts_.end(),
                                                      [](const auto& c) { return c.load() > 1; }));
    }

private:
    std::int64_t base_;
    std::vector<std::atomic<std::uint32_t>> counts_;
};

std::int64_t peerOf(std::string_view target) {
    const auto at = target.find("&peer_id=");
    if (at == std::string_view::npos) return -1;
    return std::strtoll(std::string(target.substr(at + 9, 24)).c_str(), nullptr, 10);
}

struct Upstreams {
    const std::string Card = cardDocument();
    const std::string Page = storePage();
    Gate Store;
    std::atomic<std::uint64_t> ScryfallCount{0}, StoreCount{0}, VkCount{0}, StrayCount{0};
    PeerCounts Held;
    PeerCounts Warm{WARM_PEERS, WARM_MESSAGES};
    std::mutex SampleMutex;
    std::string VkSample;  // the target of one messages.send, for the bare loop

    explicit Upstreams(std::size_t messages) : Held(HOLD_PEERS, messages) {}

    fakes::Reply Handle(const fakes::RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host.starts_with("api.scryfall.com")) {
            ScryfallCount.fetch_add(1);
            return fakes::Reply::Json(Card);
        }
        if (host.starts_with("www.starcitygames.com")) {
            Store.Pass();
            StoreCount.fetch_add(1);
            fakes::Reply reply;
            reply.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
            reply.Body = Page;
            return reply;
        }
        if (host.starts_with("api.vk.com")) {
            const std::int64_t peer = peerOf(r.Target);
            if (!Held.Add(peer) && !Warm.Add(peer) && peer < HIT_PEERS) StrayCount.fetch_add(1);
            {
                std::lock_guard lock(SampleMutex);
                if (VkSample.empty() && peer >= HIT_PEERS) VkSample = r.Target;
            }
            VkCount.fetch_add(1);
            return fakes::Reply::Json(R"({"response":1})");
        }
        StrayCount.fetch_add(1);
        return fakes::Reply::Text("no such service", 404);
    }
};

// ---- posting events to the bot

struct PostPlan {
    std::int64_t PeerBase = 0;
    std::int64_t Count = 0;  // events to post; INT64_MAX: until Stop
    std::atomic<std::int64_t> Next{0};
    std::atomic<std::int64_t> Accepted{0};
    std::atomic<std::int64_t> Failed{0};
    std::atomic<bool> Stop{false};
    // With a window: no more than Window events accepted and not yet answered at fake VK.
    std::int64_t Window = 0;
    const std::atomic<std::uint64_t>* Replies = nullptr;
    std::uint64_t RepliesBefore = 0;
};

std::string eventBody(std::int64_t peer) {
    return std::string(R"({"type":"message_new","object":{"text":")") + CARD + R"(","peer_id":)" +
           std::to_string(peer) + R"(},"group_id":)" + std::to_string(GROUP) + R"(,"secret":")" +
           SECRET + R"("})";
}

asio::awaitable<void> postEvents(std::shared_ptr<PostPlan> plan) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connectError] = co_await socket.async_connect({asio::ip::address_v4::loopback(), 80},
                                                        asio::as_tuple(asio::use_awaitable));
    if (connectError) co_return;
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    asio::steady_timer pause(socket.get_executor());
    while (!plan->Stop.load(std::memory_order_relaxed)) {
        if (plan->Window > 0) {
            const auto answered =
                static_cast<std::int64_t>(plan->Replies->load() - plan->RepliesBefore);
            if (plan->Accepted.load() - answered >= plan->Window) {
                pause.expires_after(200us);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
        }
        const std::int64_t i = plan->Next.fetch_add(1);
        if (i >= plan->Count) break;
        http::request<http::string_body> request{http::verb::post, "/callback/message", 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/json");
        request.body() = eventBody(plan->PeerBase + i);
        request.prepare_payload();
        auto [writeError, written] =
            co_await http::async_write(socket, request, asio::as_tuple(asio::use_awaitable));
        http::response<http::string_body> response;
        beast::error_code readError = writeError;
        if (!writeError) {
            auto [ec, n] = co_await http::async_read(socket, buffer, response,
                                                     asio::as_tuple(asio::use_awaitable));
            readError = ec;
        }
        if (readError || response.result_int() != 200 || response.body() != "ok") {
            plan->Failed.fetch_add(1);
            if (readError) co_return;
            continue;
        }
        plan->Accepted.fetch_add(1);
    }
}

// `connections` keep-alive connections posting the plan's events, on `threads` threads of their
// own; Join waits for the plan's end (its count, or Stop).
class Posters {
public:
    Posters(std::shared_ptr<PostPlan> plan, int connections, unsigned threads)
        : context_(static_cast<int>(threads)) {
        for (int c = 0; c < connections; ++c) {
            asio::co_spawn(context_, postEvents(plan), [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        }
        const auto before = ownTids();
        for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { context_.run(); });
        std::this_thread::sleep_for(10ms);  // the threads show up in /proc
        tids_ = startedSince(before);
    }
    ~Posters() { Join(); }
    void Join() {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    const std::vector<pid_t>& Tids() const { return tids_; }

private:
    asio::io_context context_;
    std::vector<std::thread> threads_;
    std::vector<pid_t> tids_;
};

// ---- the bot and its surroundings

class Bot {
public:
    explicit Bot(const std::string& proxy) {
        const std::vector<std::string> environment = {
            std::string("VK_TOKEN=") + TOKEN,
            std::string("VK_SECRET_KEY=") + SECRET,
            "VK_GROUP_ID=" + std::to_string(GROUP),
            "VK_CONFIRMATION_STRING=bench",
            "CARDBOT_MODE=release",
            "CARDBOT_SCRYFALL_INTERVAL_MS=0",
            "http_proxy=" + proxy,
            "https_proxy=" + proxy,
            "SSL_CERT_FILE=" + fakes::TestCa::Shared().CaFile(),
        };
        process_ = std::make_unique<testsupport::Process>(
            CARDBOT_BINARY, std::vector<std::string>{}, environment, -1, err_.Fd());
        if (!testsupport::WaitForListener(80, *process_)) {
            throw std::runtime_error("the bot did not start: " + err_.Text());
        }
    }
    pid_t Pid() const { return process_->Pid(); }
    long RssKb() const { return statusKb(Pid(), "VmRSS"); }
    long HwmKb() const { return statusKb(Pid(), "VmHWM"); }
    std::string Errors() const { return err_.Text(); }

private:
    testsupport::Capture err_;
    std::unique_ptr<testsupport::Process> process_;
};

template <class Done>
bool waitUntil(Done done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// VmRSS once four samples a quarter second apart agree within 0.5%.
long stableRss(const Bot& bot, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<long> samples;
    for (;;) {
        samples.push_back(bot.RssKb());
        if (samples.size() >= 4) {
            const auto [lo, hi] = std::minmax_element(samples.end() - 4, samples.end());
            if (static_cast<double>(*hi - *lo) <= 0.005 * static_cast<double>(*hi))
                return samples.back();
        }
        if (Clock::now() > deadline) return samples.back();
        std::this_thread::sleep_for(250ms);
    }
}

fakes::Handler handlerOf(Upstreams& upstreams) {
    return [&upstreams](const fakes::RecordedRequest& r) { return upstreams.Handle(r); };
}

void flushRedis() { testsupport::RedisCli(REDIS_PORT).Run({"FLUSHALL"}); }

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// ---- 1. in-flight capacity

// The fake proxy of a load run (nothing recorded), and the threads it started, so that its CPU
// can be told apart from the driver's own.
struct LoadProxy {
    LoadProxy(unsigned count, fakes::Handler handler)
        : threads(count), before(ownTids()), proxy(options(count), std::move(handler)) {
        std::this_thread::sleep_for(10ms);
        tids = startedSince(before);
    }
    static fakes::ProxyOptions options(unsigned count) {
        fakes::ProxyOptions options;
        options.TerminateTls = true;
        options.Threads = count;
        options.Record = false;
        return options;
    }
    const unsigned threads;
    const std::set<pid_t> before;
    fakes::FakeProxy proxy;
    std::vector<pid_t> tids;
};

void inFlight(const Settings& s, pid_t redisPid) {
    std::printf(
        "\n-- 1. in flight: %d message_new events at once over %d connections; the store "
        "answers only after the gate opens\n",
        s.Messages, s.Connections);
    Upstreams up(static_cast<std::size_t>(s.Messages));
    // The bot runs its HTTP client with the default options: at most this many store requests
    // reach the gate at once, each holding one proxy thread while it waits.
    const auto botConnectionsPerHost =
        static_cast<unsigned>(platform::http::ClientOptions{}.MaxConnectionsPerHost);
    LoadProxy proxied(botConnectionsPerHost + 16, handlerOf(up));
    fakes::FakeProxy& proxy = proxied.proxy;
    const std::vector<pid_t>& proxyTids = proxied.tids;
    flushRedis();
    Bot bot(proxy.Url());
    std::printf("  (bot pid %d)\n", static_cast<int>(bot.Pid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
    const long coldKb = bot.RssKb();

    // The warm-up opens what later messages reuse (connections in and out, the Redis pool, TLS
    // contexts, per-thread allocator arenas); then the cache is emptied, so every message misses.
    {
        auto warm = std::make_shared<PostPlan>();
        warm->PeerBase = WARM_PEERS;
        warm->Count = WARM_MESSAGES;
        Posters posters(warm, s.Connections, 4);
        posters.Join();
        waitUntil([&] { return up.Warm.Missing() == 0; }, 30s);
    }
    flushRedis();
    std::this_thread::sleep_for(1s);
    const long idleKb = stableRss(bot, 5s);

    up.Store.Close();
    const auto scryfallBefore = up.ScryfallCount.load();
    const auto vkBefore = up.VkCount.load();
    const auto storeBefore = up.StoreCount.load();
    const auto began = Clock::now();
    auto plan = std::make_shared<PostPlan>();
    plan->PeerBase = HOLD_PEERS;
    plan->Count = s.Messages;
    {
        Posters posters(plan, s.Connections, 4);
        posters.Join();
    }
    const double acceptedIn = seconds(Clock::now() - began);
    const bool passedScryfall = waitUntil(
        [&] {
            return up.ScryfallCount.load() - scryfallBefore >=
                   static_cast<std::uint64_t>(plan->Accepted.load());
        },
        30s);
    const long heldKb = stableRss(bot, 15s);
    const long hwmKb = bot.HwmKb();
    const int heldAtStore = up.Store.Held();
    const double holding = seconds(Clock::now() - began);

    const auto threadsBefore = perThreadCpu(bot.Pid());
    const double botBefore = bench::ProcessCpu(bot.Pid());
    const double proxyBefore = threadsCpu(getpid(), proxyTids);
    const double redisBefore = bench::ProcessCpu(redisPid);
    const MachineCpu machineBefore = machineCpu();
    const auto opened = Clock::now();
    up.Store.Open();
    const auto expected = static_cast<std::uint64_t>(plan->Accepted.load());
    const bool all = waitUntil([&] { return up.VkCount.load() - vkBefore >= expected; }, 90s);
    const double drain = seconds(Clock::now() - opened);
    const double drainCpu = bench::ProcessCpu(bot.Pid()) - botBefore;
    const ThreadUse use = threadUse(bot.Pid(), threadsBefore, perThreadCpu(bot.Pid()), drain);
    const double proxyCores = (threadsCpu(getpid(), proxyTids) - proxyBefore) / drain;
    const double redisCores = (bench::ProcessCpu(redisPid) - redisBefore) / drain;
    const MachineCpu machineAfter = machineCpu();
    const double machineShare =
        (machineAfter.Busy - machineBefore.Busy) / (machineAfter.Total - machineBefore.Total);
    std::this_thread::sleep_for(1s);  // late duplicates

    const double perMessage = static_cast<double>(heldKb - idleKb) * 1024.0 /
                              static_cast<double>(std::max<std::int64_t>(1, plan->Accepted.load()));
    std::printf("  %-52s %10.1f MiB\n", "idle RSS, just started", mib(coldKb));
    std::printf("  %-52s %10.1f MiB\n", "idle RSS after a 200-message warm-up (baseline)",
                mib(idleKb));
    std::printf("  %-52s %10.1f MiB   (VmHWM %.1f MiB)\n", "RSS with all messages in flight",
                mib(heldKb), mib(hwmKb));
    std::printf("  %-52s %10.2f KB    (target <= 16 KB; 1 KB = 1024 B)\n",
                "growth per message in flight", perMessage / 1024.0);
    std::printf("  %-52s %10lld / %lld   (%lld failed)\n", "events accepted",
                static_cast<long long>(plan->Accepted.load()), static_cast<long long>(s.Messages),
                static_cast<long long>(plan->Failed.load()));
    std::printf("  %-52s %10.2f s\n", "all posted and accepted in", acceptedIn);
    std::printf("  %-52s %10s\n", "all had passed Scryfall before the reading",
                passedScryfall ? "yes" : "NO");
    std::printf("  %-52s %10d        (held %.1f s in all)\n", "store requests waiting at the gate",
                heldAtStore, holding);
    std::printf("  %-52s %10.2f s%s\n", "gate open -> all replies at fake VK", drain,
                all ? "" : "   (NOT ALL ARRIVED)");
    std::printf(
        "  %-52s %10.2f   (curl worker %.2f, work pool %.2f with its busier thread %.2f, "
        "loops %.2f with the busiest %.2f)\n",
        "bot's CPU cores used while draining", drainCpu / drain, use.Client, use.Work,
        use.BusiestWork, use.Loops, use.BusiestLoop);
    std::printf(
        "  %-52s %10.2f   (proxy %.2f of %u threads, redis-server %.2f, machine %.0f%% busy)\n",
        "other sides' CPU cores while draining", proxyCores + redisCores, proxyCores,
        proxied.threads, redisCores, machineShare * 100);
    std::printf("  %-52s %s\n", "saturated while draining:",
                saturated(use, proxyCores, proxied.threads, redisCores, machineShare));
    std::printf("  %-52s %10llu\n", "store pages served",
                static_cast<unsigned long long>(up.StoreCount.load() - storeBefore));
    std::printf("  %-52s missing %zu, duplicate %zu, stray %llu\n", "replies per peer",
                up.Held.Missing(), up.Held.Duplicated(),
                static_cast<unsigned long long>(up.StrayCount.load()));
    const std::string errors = bot.Errors();
    if (!errors.empty()) std::printf("  bot's standard error:\n%s\n", errors.c_str());
}

// ---- 2. the hit path

struct Snapshot {
    Clock::time_point At;
    std::uint64_t Replies = 0;
    double BotCpu = 0;
    std::map<pid_t, std::pair<std::string, double>> BotThreads;
    double ProxyCpu = 0;
    double PosterCpu = 0;
    double RedisCpu = 0;
    MachineCpu Machine;
};

struct BareFigures {
    std::int64_t Ops = 0;
    std::int64_t Failures = 0;
    double Cpu = 0;
    double Wall = 0;
};

std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

double threadCpuNow() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return bench::CpuSeconds(usage);
}

// One thread of the bare loop: the hit's three round trips with blocking libraries.
void bareLoop(const std::string& proxy, const std::string& vkUrl, Clock::time_point until,
              BareFigures& out) {
    const std::string caFile = fakes::TestCa::Shared().CaFile();
    const std::string userAgent = platform::http::ClientOptions{}.UserAgent;  // the bot's own
    redisContext* redis = redisConnect("127.0.0.1", REDIS_PORT);
    std::string body;
    curl_slist* accept = curl_slist_append(nullptr, "Accept: application/json;q=0.9,*/*;q=0.8");
    const auto easy = [&](const std::string& url, bool keepBody) {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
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
    const std::size_t lengths[] = {3, std::strlen(CARD)};

    const double cpuStart = threadCpuNow();
    const auto began = Clock::now();
    while (Clock::now() < until && redis != nullptr && redis->err == 0) {
        auto* reply = static_cast<redisReply*>(redisCommandArgv(redis, 2, argv, lengths));
        const bool hit = reply != nullptr && reply->type == REDIS_REPLY_STRING;
        if (reply != nullptr) freeReplyObject(reply);
        body.clear();
        const bool fetched = curl_easy_perform(scryfall) == CURLE_OK && !body.empty();
        const bool sent = curl_easy_perform(vk) == CURLE_OK;
        ++out.Ops;
        if (!hit || !fetched || !sent) ++out.Failures;
    }
    out.Wall = seconds(Clock::now() - began);
    out.Cpu = threadCpuNow() - cpuStart;
    curl_easy_cleanup(scryfall);
    curl_easy_cleanup(vk);
    curl_slist_free_all(accept);
    if (redis != nullptr) redisFree(redis);
}

void hitPath(const Settings& s, pid_t redisPid) {
    std::printf(
        "\n-- 2. hit path: the card's entry in Redis; %d connections for %d s, at most %d "
        "messages between acceptance and reply\n",
        s.HitConnections, s.HitSeconds, s.Window);
    Upstreams up(0);
    LoadProxy proxied(s.ProxyThreads, handlerOf(up));
    fakes::FakeProxy& proxy = proxied.proxy;
    const std::vector<pid_t>& proxyTids = proxied.tids;
    flushRedis();
    Bot bot(proxy.Url());

    // One miss writes the entry, as in service; every later message is a hit.
    {
        auto first = std::make_shared<PostPlan>();
        first->PeerBase = HIT_PEERS - 1;
        first->Count = 1;
        Posters posters(first, 1, 1);
        posters.Join();
        waitUntil([&] { return up.VkCount.load() >= 1; }, 30s);
    }
    const auto cached = testsupport::RedisCli(REDIS_PORT).Run({"GET", CARD});
    std::size_t offers = 0;
    for (auto at = cached.Text.find("\"Name\""); at != std::string::npos;
         at = cached.Text.find("\"Name\"", at + 1)) {
        ++offers;
    }
    std::printf("  %-52s %10zu bytes  (%zu offers; bot pid %d)\n", "cached entry",
                cached.Text.size(), offers, static_cast<int>(bot.Pid()));
    std::fflush(stdout);
    const auto connectionsBefore = proxy.Connections();
    const auto storeBefore = up.StoreCount.load();

    auto plan = std::make_shared<PostPlan>();
    plan->PeerBase = HIT_PEERS;
    plan->Count = INT64_MAX;
    plan->Window = s.Window;
    plan->Replies = &up.VkCount;
    plan->RepliesBefore = up.VkCount.load();
    Posters posters(plan, s.HitConnections, 2);
    const auto snapshot = [&] {
        Snapshot x;
        x.At = Clock::now();
        x.Replies = up.VkCount.load();
        x.BotCpu = bench::ProcessCpu(bot.Pid());
        x.BotThreads = perThreadCpu(bot.Pid());
        x.ProxyCpu = threadsCpu(getpid(), proxyTids);
        x.PosterCpu = threadsCpu(getpid(), posters.Tids());
        x.RedisCpu = bench::ProcessCpu(redisPid);
        x.Machine = machineCpu();
        return x;
    };
    std::this_thread::sleep_for(1s);  // ramp-up, not counted
    const Snapshot a = snapshot();
    std::this_thread::sleep_for(std::chrono::seconds(s.HitSeconds));
    const Snapshot b = snapshot();
    const auto botConnections = proxy.Connections() - connectionsBefore;
    plan->Stop = true;
    posters.Join();
    waitUntil(
        [&] {
            return static_cast<std::int64_t>(up.VkCount.load() - plan->RepliesBefore) >=
                   plan->Accepted.load();
        },
        30s);

    const double wall = seconds(b.At - a.At);
    const double messages = static_cast<double>(b.Replies - a.Replies);
    const double botCpu = b.BotCpu - a.BotCpu;
    const ThreadUse use = threadUse(bot.Pid(), a.BotThreads, b.BotThreads, wall);
    const double proxyCpu = b.ProxyCpu - a.ProxyCpu;
    const double machineBusy = b.Machine.Busy - a.Machine.Busy;
    const double machineAll = b.Machine.Total - a.Machine.Total;
    const unsigned cpus = std::thread::hardware_concurrency();

    // The bare loop, through the same proxy and redis-server, with the VK URL the bot sent.
    std::string vkUrl;
    {
        std::lock_guard lock(up.SampleMutex);
        vkUrl = up.VkSample;
    }
    std::vector<BareFigures> bare(static_cast<std::size_t>(s.BareThreads));
    const double bareProxyBefore = threadsCpu(getpid(), proxyTids);
    const auto bareConnectionsBefore = proxy.Connections();
    {
        const auto until = Clock::now() + std::chrono::seconds(s.BareSeconds);
        std::vector<std::thread> threads;
        for (auto& figures : bare) {
            threads.emplace_back([&, until] { bareLoop(proxy.Url(), vkUrl, until, figures); });
        }
        for (auto& t : threads) t.join();
    }
    const double bareProxy = threadsCpu(getpid(), proxyTids) - bareProxyBefore;
    const auto bareConnections = proxy.Connections() - bareConnectionsBefore;
    BareFigures total;
    for (const auto& f : bare) {
        total.Ops += f.Ops;
        total.Failures += f.Failures;
        total.Cpu += f.Cpu;
        total.Wall = std::max(total.Wall, f.Wall);
    }

    const double rate = messages / wall;
    const double botPer = botCpu / messages * 1e6;
    const double barePer =
        total.Cpu / static_cast<double>(std::max<std::int64_t>(1, total.Ops)) * 1e6;
    const double bareRate = static_cast<double>(total.Ops) / std::max(1e-9, total.Wall);
    std::printf("  %-52s %10.0f msg/s   (%.0f replies in %.2f s)\n", "bot: messages answered", rate,
                messages, wall);
    std::printf("  %-52s %10.1f us\n", "bot: CPU per message (utime+stime)", botPer);
    std::printf("  %-52s %10llu        (after the one miss)\n", "store requests during the run",
                static_cast<unsigned long long>(up.StoreCount.load() - storeBefore));
    std::printf("  %-52s %10.0f op/s    (%d threads, %lld ops, %lld failed)\n",
                "bare: GET + 2 HTTPS GETs", bareRate, s.BareThreads,
                static_cast<long long>(total.Ops), static_cast<long long>(total.Failures));
    std::printf("  %-52s %10.1f us\n", "bare: CPU per op (the loop threads alone)", barePer);
    std::printf("  %-52s %10.2f x\n", "ratio: bot CPU per message / bare CPU per op",
                botPer / barePer);
    std::printf("  %-52s %10.2f x\n", "ratio: bot msg/s / bare op/s", rate / bareRate);
    std::printf("  %-52s %10llu / %llu\n", "connections opened at the proxy: bot run / bare loop",
                static_cast<unsigned long long>(botConnections),
                static_cast<unsigned long long>(bareConnections));
    std::printf("  who was busy during the bot's run (CPU cores used):\n");
    std::printf(
        "    %-50s %10.2f   (curl worker %.2f, work pool %.2f, loops %.2f with the busiest %.2f)\n",
        "bot, all threads", botCpu / wall, use.Client, use.Work, use.Loops, use.BusiestLoop);
    std::printf("    %-50s %10.2f   (of %u threads)\n", "fake proxy (TLS for VK and Scryfall)",
                proxyCpu / wall, s.ProxyThreads);
    std::printf("    %-50s %10.2f\n", "posting client", (b.PosterCpu - a.PosterCpu) / wall);
    std::printf("    %-50s %10.2f\n", "redis-server", (b.RedisCpu - a.RedisCpu) / wall);
    std::printf("    %-50s %10.2f   (of %u; other helpers share the machine)\n", "whole machine",
                machineBusy / machineAll * cpus, cpus);
    std::printf("    %-50s %10.2f   (of %u threads)\n", "fake proxy during the bare loop",
                bareProxy / std::max(1e-9, total.Wall), s.ProxyThreads);
    const char* verdict = saturated(use, proxyCpu / wall, s.ProxyThreads,
                                    (b.RedisCpu - a.RedisCpu) / wall, machineBusy / machineAll);
    std::printf("  saturated: %s\n", verdict);
    const std::string errors = bot.Errors();
    if (!errors.empty()) std::printf("  bot's standard error:\n%s\n", errors.c_str());
}

}  // namespace

int main() {
    // Before any thread: the namespace is entered by this thread alone.
    if (const auto problem = testsupport::EnterPrivateNetwork()) {
        std::fprintf(stderr, "bot_bench: no private network namespace: %s\n", problem->c_str());
        return 1;
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)fakes::TestCa::Shared();

    const Settings settings;
    std::printf("bot_bench: %s; %u CPUs; load average at start %s\n", CARDBOT_BINARY,
                std::thread::hardware_concurrency(), loadAverage().c_str());
    try {
        testsupport::RedisServer redis(REDIS_PORT);
        inFlight(settings, redis.Pid());
        hitPath(settings, redis.Pid());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bot_bench: %s\n", e.what());
        return 1;
    }
    std::printf("\nload average at the end %s\n", loadAverage().c_str());
    return 0;
}
