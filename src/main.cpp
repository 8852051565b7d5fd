#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "caching/client.hpp"
#include "config/settings.hpp"
#include "endpoints.hpp"
#include "platform/http_client/client.hpp"
#include "platform/http_server/admin.hpp"
#include "platform/http_server/server.hpp"
#include "platform/limits/pacer.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/random.hpp"
#include "vk/handlers.hpp"
#include "vk/secrets.hpp"

namespace {

// Threads for the steps that must not hold up the server's loops: parsing store pages (CPU
// work that grows with the page) and the Scryfall pacer's timer.
constexpr std::size_t WORK_THREADS = 2;

// Readiness: Redis is asked PING every PROBE_PERIOD, and counts as answering while its last
// PONG within PROBE_BOUND is at most READY_WINDOW old (one period and one bound: a missed probe
// is noticed by the next). The probe does not cut a PING short (the Redis client bounds it with
// its own time-outs); an answer that comes late simply does not count, and the window lapses
// meanwhile, so /readyz turns 503 within READY_WINDOW of Redis going silent.
constexpr auto PROBE_PERIOD = std::chrono::seconds(1);
constexpr auto PROBE_BOUND = std::chrono::seconds(1);
constexpr auto READY_WINDOW = PROBE_PERIOD + PROBE_BOUND;

// The probe's outcome, written by the probe on its loop and read by /readyz on any loop: the
// steady-clock time (ns) of the last PONG that came within PROBE_BOUND; 0: none yet.
std::atomic<std::int64_t> lastPong{0};

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

boost::asio::awaitable<void> probeRedis() {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    static constexpr std::string_view PING[] = {"PING"};
    for (;;) {
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = co_await caching::GetClient().storage->Execute(PING);
        const auto answered = std::chrono::steady_clock::now();
        if (reply && reply->Text == "PONG" && answered - sent <= PROBE_BOUND) {
            lastPong.store(steadyNanoseconds(), std::memory_order_relaxed);
        }
        pause.expires_at(sent + PROBE_PERIOD);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

std::string redisReadiness() {
    const std::int64_t last = lastPong.load(std::memory_order_relaxed);
    if (last == 0) return "redis: no answer to PING yet";
    if (steadyNanoseconds() - last >
        std::chrono::duration_cast<std::chrono::nanoseconds>(READY_WINDOW).count()) {
        return "redis: no answer to PING within 1 s";
    }
    return "";
}

// Names the pool's threads for benchmarks and tools (top -H, perf): each of WORK_THREADS jobs
// names the thread it runs on and waits for the others, so that every thread takes one. The
// jobs share the latch: the last may still be leaving its wait when the others are done.
void nameWorkThreads(boost::asio::thread_pool& pool) {
    const auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(WORK_THREADS));
    for (std::size_t i = 0; i < WORK_THREADS; ++i) {
        boost::asio::post(pool, [named] {
            ::pthread_setname_np(::pthread_self(), "page-parse");
            named->arrive_and_wait();
        });
    }
}

}  // namespace

int main() {
    // Before any thread exists: curl's global state, and SIGPIPE ignored.
    platform::http::GlobalInit();
    vk::init();
    platform::Random random(static_cast<std::uint64_t>(platform::WallClockNanoseconds()));

    std::string refused;
    const auto settings = config::Read(refused);
    if (!settings) {
        std::fprintf(stderr, "cardbot: %s\n", refused.c_str());
        return 2;
    }

    const Endpoints endpoints;
    caching::Configure(endpoints.RedisHost, endpoints.RedisPort);
    platform::metrics::RegisterProcessGauges();

    platform::http::Server server(platform::http::ServerOptions{
        .Mode = settings->Mode,
        // A burst of messages leaves its freed memory (a few KiB per message that waited for
        // the outside services) in glibc's per-thread arenas, which give back only what lies
        // at the top of each heap: after 100,000 messages the process kept about 1 GiB. Once
        // the burst is over, malloc_trim hands every free page back to the system.
        .OnQuiet = [] { ::malloc_trim(0); },
        .Admin = settings->AdminListen,
    });
    boost::asio::thread_pool work(WORK_THREADS);
    nameWorkThreads(work);
    platform::http::Client http;
    platform::limits::Pacer pace(work.get_executor(), settings->ScryfallInterval);
    const vk::Services services{
        .Scryfall = {http, pace, endpoints.Scryfall},
        .Store = {http, endpoints.Store, work.get_executor()},
        .Vk = {http, random, endpoints.VkApi},
    };
    vk::SetSearchTask([&services](vk::MessageRequest request) {
        return vk::handleSearch(std::move(request), services);
    });
    server.Handle("POST", "callback/message", "vk::HandleMessage", vk::HandleMessage);
    platform::http::AddAdminRoutes(server, redisReadiness);

    // A failure to bind is written on standard error by Start.
    if (!server.Start(settings->Listen)) return 1;
    if (settings->AdminListen) server.SpawnService("the Redis probe", probeRedis());
    // Returns after a stop (a signal), once the drain is over (the tasks finished, or 10 s
    // passed), or when accepting failed for good (written on standard error), with the request
    // log written out. The process then ends at once: a store page still being parsed, or a
    // transfer still running, is not waited for (the pool's and the client's destructors
    // would), so the drain's bound is the bound of the whole stop.
    const auto failure = server.Wait();
    ::_exit(failure ? 1 : 0);
}
