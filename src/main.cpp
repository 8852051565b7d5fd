#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include "caching/client.hpp"
#include "config/command_line.hpp"
#include "config/settings.hpp"
#include "endpoints.hpp"
#include "platform/http_client/client.hpp"
#include "platform/http_server/server.hpp"
#include "platform/limits/figures.hpp"
#include "platform/limits/limiter.hpp"
#include "platform/limits/redis_slots.hpp"
#include "platform/random.hpp"
#include "platform/throttle.hpp"
#include "vk/handlers.hpp"
#include "vk/secrets.hpp"

namespace {

constexpr std::uint16_t PORT = 80;

// Threads that parse store pages and do nothing else: a hostile page holds one for up to its
// 2 s bound of CPU, and nothing but other pages waits behind it.
constexpr std::size_t PARSER_THREADS = 2;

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

    const Endpoints endpoints;
    caching::Configure(settings->Redis);
    // Where the turns of the limits on Scryfall and VK come from: this process alone, or every
    // instance on the same Redis (CARDBOT_SHARED_PACING).
    const auto slots = platform::limits::MakeSlots(
        settings->SharedPacing ? caching::GetClient().storage : nullptr);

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
    boost::asio::thread_pool parser(PARSER_THREADS);
    platform::http::Client http;
    // Scryfall's limits, for every request to it from any loop; VK's sends have a limiter of
    // their own, so that a queue at one service never delays the other.
    platform::limits::Limiter scryfallLimits(
        cardsinfo::ScryfallLimits(settings->ScryfallInterval, settings->ScryfallSearchInterval),
        slots);
    platform::limits::ExposeFigures(scryfallLimits);
    // A store page without result rows is noted at most once an hour, in debug mode.
    platform::NoteThrottle storeNotes(std::chrono::hours(1));
    const bool debug = settings->Mode == platform::http::Mode::Debug;
    const vk::Services services{
        .Scryfall = {http, scryfallLimits, endpoints.Scryfall},
        .Store = {http, endpoints.Store, parser.get_executor(), debug ? STDERR_FILENO : -1,
                  &storeNotes},
        .Vk = {http, random, endpoints.VkApi},
        .Prices = settings->Prices,
        .NameCacheTtl = settings->NameCacheTtl,
    };
    vk::SetServices(services);
    server.Handle("POST", "callback/message", "vk::HandleMessage", vk::HandleMessage);
    // Returns only when binding failed (written on standard error), when accepting failed for
    // good, or after a stop; the process ends with status 0 in every case.
    server.Serve(PORT);
    return 0;
}
