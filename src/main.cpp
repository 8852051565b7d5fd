#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <malloc.h>

#include <boost/asio/thread_pool.hpp>

#include "caching/client.hpp"
#include "config/settings.hpp"
#include "endpoints.hpp"
#include "platform/http_client/client.hpp"
#include "platform/http_server/server.hpp"
#include "platform/limits/figures.hpp"
#include "platform/limits/limiter.hpp"
#include "platform/limits/pacer.hpp"
#include "platform/random.hpp"
#include "vk/handlers.hpp"
#include "vk/message.hpp"
#include "vk/redelivery.hpp"
#include "vk/secrets.hpp"

namespace {

constexpr std::uint16_t PORT = 80;

// Threads for the Scryfall pacer's timer, off the server's loops.
constexpr std::size_t WORK_THREADS = 2;

// Threads that parse store pages and do nothing else: a hostile page holds one for up to its
// 2 s bound of CPU, and nothing but other pages waits behind it.
constexpr std::size_t PARSER_THREADS = 2;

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

    // After the settings, which name the mode: debug mode warns about every VK_* value that is
    // missing or malformed, every mode about an open endpoint.
    for (const auto& warning : vk::StartupWarnings()) {
        if (warning.EveryMode || settings->Mode == platform::http::Mode::Debug) {
            std::fprintf(stderr, "cardbot: warning: %s\n", warning.Text.c_str());
        }
    }

    const Endpoints endpoints;
    caching::Configure(settings->Redis);

    // Declared first, destroyed last: its loops stop when serving ends, and the objects below
    // may still post to them while they go.
    platform::http::Server server(platform::http::ServerOptions{
        .Mode = settings->Mode,
        // A burst of messages leaves its freed memory (a few KiB per message that waited for
        // the outside services) in glibc's per-thread arenas, which give back only what lies
        // at the top of each heap: after 100,000 messages the process kept about 1 GiB. Once
        // the burst is over, malloc_trim hands every free page back to the system.
        .OnQuiet = [] { ::malloc_trim(0); },
    });
    boost::asio::thread_pool work(WORK_THREADS);
    boost::asio::thread_pool parser(PARSER_THREADS);
    platform::http::Client http;
    platform::limits::Pacer pace(work.get_executor(), settings->ScryfallInterval);
    // messages.send at most VkRate a second, spread evenly, for the whole process.
    platform::limits::Limiter vkLimits(
        {{std::string(vk::SEND_LIMIT),
          std::chrono::nanoseconds(1'000'000'000 / settings->VkRate)}});
    platform::limits::ExposeFigures(vkLimits);
    // The cache's Redis client, made now (it connects on its first command) so that the memory
    // of accepted events shares its pool.
    vk::Redelivery repeats(caching::GetClient().storage.get());
    const vk::Services services{
        .Scryfall = {http, pace, endpoints.Scryfall},
        .Store = {http, endpoints.Store, parser.get_executor()},
        .Vk = {http, random, endpoints.VkApi, vkLimits},
        .Repeats = &repeats,
        .MaxPending = settings->MaxPending,
    };
    vk::SetServices(services);
    server.Handle("POST", "callback/message", "vk::HandleMessage", vk::HandleMessage);
    // Returns only when binding failed (written on standard error), when accepting failed for
    // good, or after a stop; the process ends with status 0 in every case.
    server.Serve(PORT);
    return 0;
}
