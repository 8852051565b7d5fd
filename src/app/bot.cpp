#include "app/bot.hpp"

#include <malloc.h>

#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/http_server/admin.hpp"
#include "vk/secrets.hpp"

namespace app {

namespace {

platform::http::ServerOptions serverOptions(const config::Settings& settings,
                                            const Overrides& overrides) {
    platform::http::ServerOptions options;
    options.Mode = settings.Mode;
    options.LogFd = overrides.LogFd;
    options.ErrorFd = overrides.NoteFd;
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

std::optional<vk::LongPollOptions> Bot::longPollOptions(const config::Settings& settings,
                                                        const Overrides& overrides) {
    if (settings.Events != config::VkEvents::LongPoll) return std::nullopt;
    // The position and the lease are kept in the cache's Redis, so that a restart goes on where
    // the last instance left off and only one instance polls.
    vk::LongPollOptions options;
    options.Http = &clients_.Http();
    options.Redis = clients_.Cache().storage.get();
    options.Api = clients_.Services().Vk.Api;
    options.Token = vk::TOKEN;
    options.GroupId = callbackConfig(overrides).GroupId;
    // Each event's task on the server's loops in turn, counted for the stop's drain as a
    // callback's task is; the server outlives the poller that calls this.
    options.Handoff = vk::AcceptanceHandoff(
        acceptance_, [this](boost::asio::awaitable<void> task) { server_.Spawn(std::move(task)); });
    options.Wait = settings.LongPollWait;
    options.ErrorFd = overrides.NoteFd;
    return options;
}

Bot::Bot(const config::Settings& settings, const Endpoints& endpoints, const Overrides& overrides)
    : settings_(settings),
      clients_(settings, endpoints, overrides),
      acceptance_(&clients_.Repeats(), settings.MaxPending, vk::SearchWith(clients_.Services())),
      endpoint_(callbackConfig(overrides), acceptance_),
      probe_(clients_.Cache().storage),
      longPollOptions_(longPollOptions(settings, overrides)),
      server_(serverOptions(settings, overrides)) {
    // Also with Long Poll when the listener is on: a community moving from one intake to the
    // other may have VK send both for a while, and the memory of accepted events answers each
    // event once.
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

Bot::~Bot() {
    // The poller's timers are on a loop: it goes while the loops exist but no longer run.
    server_.Halt();
}

platform::Result<std::uint16_t> Bot::Start() {
    auto port = server_.Start(settings_.Listen);
    if (!port) return port;
    if (settings_.AdminListen) server_.SpawnService("the Redis probe", probe_.Run());
    if (longPollOptions_) {
        longPoll_.emplace(server_.ServiceExecutor(), *longPollOptions_);
        poller_.store(&*longPoll_, std::memory_order_release);
        // The first stop asks it to end, and the drain waits for it: it finishes the batch in
        // hand, keeps its position and lets the lease go for the next instance.
        server_.SpawnService("the Long Poll intake", longPoll_->Run(),
                             [this] { longPoll_->Stop(); });
    }
    return port;
}

std::string Bot::readiness() const {
    std::string reason = probe_.Readiness();
    if (!longPollOptions_) return reason;
    const vk::LongPoll* poller = poller_.load(std::memory_order_acquire);
    const auto status = poller != nullptr ? poller->Status() : vk::LongPollStatus::Starting;
    if (vk::IsHealthy(status)) return reason;
    if (!reason.empty()) reason.append("; ");
    return reason.append("long poll: ").append(vk::Describe(status));
}

boost::system::error_code Bot::Wait() { return server_.Wait(); }

void Bot::Stop() { server_.Stop(); }

}  // namespace app
