#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <latch>
#include <memory>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "caching/client.hpp"
#include "caching/readiness.hpp"
#include "config/command_line.hpp"
#include "config/settings.hpp"
#include "endpoints.hpp"
#include "platform/http_client/client.hpp"
#include "platform/http_server/admin.hpp"
#include "platform/http_server/server.hpp"
#include "platform/limits/figures.hpp"
#include "platform/limits/limiter.hpp"
#include "platform/limits/redis_slots.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/notes/sink.hpp"
#include "platform/random.hpp"
#include "vk/handlers.hpp"
#include "vk/message.hpp"
#include "vk/redelivery.hpp"
#include "vk/secrets.hpp"

namespace {

// Threads that parse store pages and do nothing else: a hostile page holds one for up to its
// 2 s bound of CPU, and nothing but other pages waits behind it.
constexpr std::size_t PARSER_THREADS = 2;

// Names the pool's threads for benchmarks and tools (top -H, perf): each of PARSER_THREADS jobs
// names the thread it runs on and waits for the others, so that every thread takes one. The
// jobs share the latch: the last may still be leaving its wait when the others are done. The
// caller waits until every job has begun: a pool destroyed before that (main returning because
// the port is taken) stops its idle threads, and a job already waiting at the latch for a job
// that no thread runs any more held the pool's join, and the process, for ever.
void nameParserThreads(boost::asio::thread_pool& pool) {
    const auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(PARSER_THREADS));
    for (std::size_t i = 0; i < PARSER_THREADS; ++i) {
        boost::asio::post(pool, [named] {
            ::pthread_setname_np(::pthread_self(), "page-parse");
            named->arrive_and_wait();
        });
    }
    named->wait();
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = config::HandleArguments({argv, static_cast<std::size_t>(argc)})) {
        return *status;
    }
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

    // After the settings, which name the mode: debug mode warns about every VK_* value that is
    // missing or malformed, every mode about an open endpoint.
    for (const auto& warning : vk::StartupWarnings()) {
        if (warning.EveryMode || settings->Mode == platform::http::Mode::Debug) {
            std::fprintf(stderr, "cardbot: warning: %s\n", warning.Text.c_str());
        }
    }

    const Endpoints endpoints;
    caching::Configure(settings->Redis);
    platform::metrics::RegisterProcessGauges();
    // Every operator note and failure report of the process, on standard error through a writer
    // thread of its own: a standard error that takes nothing never stops a loop. Before all that
    // writes to it, and closed before the process ends.
    platform::notes::Sink notes;
    // Where the turns of the limits on Scryfall and VK come from: this process alone, or every
    // instance on the same Redis (CARDBOT_SHARED_PACING).
    const auto slots = platform::limits::MakeSlots(
        settings->SharedPacing ? caching::GetClient().storage : nullptr, &notes);

    platform::http::Server server(platform::http::ServerOptions{
        .Mode = settings->Mode,
        .Notes = &notes,
        // A burst of messages leaves its freed memory (a few KiB per message that waited for
        // the outside services) in glibc's per-thread arenas, which give back only what lies
        // at the top of each heap: after 100,000 messages the process kept about 1 GiB. Once
        // the burst is over, malloc_trim hands every free page back to the system.
        .OnQuiet = [] { ::malloc_trim(0); },
        .Admin = settings->AdminListen,
    });
    boost::asio::thread_pool parser(PARSER_THREADS);
    nameParserThreads(parser);
    platform::http::Client http;
    // Scryfall's limits, for every request to it from any loop; VK's sends have a limiter of
    // their own, so that a queue at one service never delays the other.
    platform::limits::Limiter scryfallLimits(
        cardsinfo::ScryfallLimits(settings->ScryfallInterval, settings->ScryfallSearchInterval),
        slots);
    platform::limits::ExposeFigures(scryfallLimits);
    // messages.send at most VkRate a second, spread evenly, for the whole process (or, shared,
    // for every instance).
    platform::limits::Limiter vkLimits(
        {{std::string(vk::SEND_LIMIT), std::chrono::nanoseconds(1'000'000'000 / settings->VkRate)}},
        slots);
    platform::limits::ExposeFigures(vkLimits);
    // The cache's Redis client, made now (it connects on its first command) so that the memory
    // of accepted events shares its pool.
    vk::Redelivery repeats(caching::GetClient().storage.get());
    // A store page without result rows is noted (at most once an hour) in debug mode only.
    const bool debug = settings->Mode == platform::http::Mode::Debug;
    const vk::Services services{
        .Scryfall = {http, scryfallLimits, endpoints.Scryfall},
        .Store = {http, endpoints.Store, parser.get_executor(), debug ? &notes : nullptr},
        .Vk = {.Http = http,
               .Random = random,
               .Api = endpoints.VkApi,
               .Limits = vkLimits,
               .Notes = &notes},
        .Prices = settings->Prices,
        .NameCacheTtl = settings->NameCacheTtl,
        .Repeats = &repeats,
        .MaxPending = settings->MaxPending,
    };
    vk::SetServices(services);
    server.Handle("POST", "callback/message", "vk::HandleMessage", vk::HandleMessage);
    platform::http::AddAdminRoutes(server, caching::RedisReadiness);
    // A body over the server's bound is refused (413) before any handler reads it, so the
    // events family learns of it from the server: its only route is the callback's.
    vk::CountOversizedEvents(
        [&server] { return static_cast<double>(server.AnsweredOnPublicListener(413)); });

    // A failure to bind is written on standard error by Start.
    if (!server.Start(settings->Listen)) return 1;
    if (settings->AdminListen) server.SpawnService("the Redis probe", caching::ProbeRedis());
    // Returns after a stop (a signal), once the drain is over (the tasks finished, or 10 s
    // passed), or when accepting failed for good (written on standard error), with the request
    // log written out. The process then ends at once: a store page still being parsed, or a
    // transfer still running, is not waited for (the pool's and the client's destructors
    // would), so the drain's bound is the bound of the whole stop.
    const auto failure = server.Wait();
    notes.Close(platform::notes::FLUSH_TIMEOUT);  // _exit runs no destructor
    ::_exit(failure ? 1 : 0);
}
