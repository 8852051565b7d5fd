#include "app/bot.hpp"

#include <malloc.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http_server/admin.hpp"
#include "vk/secrets.hpp"

namespace app {

namespace {

platform::http::ServerOptions serverOptions(const config::Settings& settings,
                                            const Overrides& overrides,
                                            platform::notes::Sink& notes) {
    platform::http::ServerOptions options;
    options.Notes = &notes;
    options.Mode = settings.Mode;
    options.LogFd = overrides.LogFd;
    options.Threads = overrides.LoopThreads;
    options.HandleSignals = overrides.HandleSignals;
    options.RaiseFileLimit = overrides.RaiseFileLimit;
    // A burst of messages leaves its freed memory (a few KiB per message that waited for the
    // outside services) in glibc's per-thread arenas, which give back only what lies at the top
    // of each heap: after 100,000 messages the process kept about 1 GiB. Once the burst is over,
    // malloc_trim hands every free page back to the system.
    options.OnQuiet = [] { ::malloc_trim(0); };
    options.Admin = settings.AdminListen;
    return options;
}

vk::EndpointConfig callbackConfig(const Overrides& overrides) {
    if (overrides.Callback) return *overrides.Callback;
    return {vk::SECRET_KEY, vk::GROUPID, vk::CONFIRMATION_STRING};
}

}  // namespace

Bot::Bot(const config::Settings& settings, const Endpoints& endpoints, const Overrides& overrides)
    : settings_(settings),
      clients_(settings, endpoints, overrides),
      acceptance_(&clients_.Repeats(), settings.MaxPending, vk::SearchWith(clients_.Services())),
      endpoint_(callbackConfig(overrides), acceptance_),
      probe_(clients_.Cache().storage),
      server_(serverOptions(settings, overrides, clients_.Notes())) {
    server_.Handle("POST", "callback/message", "vk::HandleMessage", std::cref(endpoint_));
    platform::http::AddAdminRoutes(server_, [this] { return readiness(); });

    platform::metrics::RegisterProcessGauges(figures_);
    clients_.ExposeFigures(figures_);
    vk::ExposeSearchesInFlight(acceptance_, figures_);
    // A body over the server's bound is refused (413) before any handler reads it, so the
    // events family learns of it from the server: its only route is the callback's.
    vk::CountOversizedEvents(
        [this] { return static_cast<double>(server_.AnsweredOnPublicListener(413)); }, figures_);
}

Bot::~Bot() = default;

platform::Result<std::uint16_t> Bot::Start() {
    auto port = server_.Start(settings_.Listen);
    if (port && settings_.AdminListen) server_.SpawnAdminService("the Redis probe", probe_.Run());
    return port;
}

boost::system::error_code Bot::Wait() {
    const auto failure = server_.Wait();
    // The process may end at once (main's _exit): what the notes still queue is written first.
    clients_.Notes().Flush(platform::notes::FLUSH_TIMEOUT);
    return failure;
}

void Bot::Stop() { server_.Stop(); }

// Redis away, and its pool too busy for the bot's load, each a reason of its own: the second
// with Redis answering tells an operator to look at the bot, not at Redis.
std::string Bot::readiness() const {
    std::string reasons;
    const auto add = [&reasons](std::string_view check, const std::string& why) {
        if (why.empty()) return;
        if (!reasons.empty()) reasons += '\n';
        reasons.append(check).append(": ").append(why);
    };
    add("redis", probe_.Readiness());
    add("redis pool", probe_.PoolReadiness());
    return reasons;
}

}  // namespace app
