#include "app/bot.hpp"

#include <malloc.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/status_lines.hpp"
#include "platform/awaitable.hpp"
#include "platform/http_server/admin.hpp"
#include "platform/notes/sink.hpp"
#include "platform/redis/url.hpp"
#include "platform/within.hpp"
#include "version.hpp"
#include "vk/secrets.hpp"

namespace app {

namespace {

namespace asio = boost::asio;

// Giving up at a stop's bound: forgetting the events of the searches given up (a DEL in Redis)
// and handing the queue's entries back. Redis that does not answer within it keeps what it has:
// the events' keys expire within the day, the entries are claimed after the claim time.
constexpr std::chrono::seconds ABANDON_BOUND{3};
// How often the drain looks at what is still under way.
constexpr std::chrono::milliseconds DRAIN_POLL{20};

platform::http::ServerOptions serverOptions(const config::Settings& settings,
                                            const Overrides& overrides,
                                            platform::notes::Sink& notes,
                                            std::function<void()> onStop) {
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
    options.OnStop = std::move(onStop);
    // The drain's own bound comes first (Bot::drain); this one only ends a drain that could not
    // give up in time.
    options.StopTimeout = settings.DrainTimeout + ABANDON_BOUND + std::chrono::seconds(2);
    return options;
}

vk::EndpointConfig callbackConfig(const Overrides& overrides) {
    if (overrides.Callback) return *overrides.Callback;
    return {vk::SECRET_KEY, vk::GROUPID, vk::CONFIRMATION_STRING};
}

// Which VK values the intake of `settings` needs.
vk::Uses vkUses(const config::Settings& settings) {
    const bool longPoll = settings.Events == config::VkEvents::LongPoll;
    return {.CallbackIntake = !longPoll,
            .CallbackEndpoint = settings.Listen.has_value(),
            .LongPoll = longPoll};
}

std::unique_ptr<vk::queue::Queue> makeQueue(const config::Settings& settings,
                                            const Clients& clients, const Overrides& overrides) {
    if (settings.Queue != config::EventQueue::Redis) return nullptr;
    vk::queue::Options options;
    options.GroupId = callbackConfig(overrides).GroupId;
    // The stream's backlog is the bound that CARDBOT_MAX_PENDING is without it, and its length
    // keeps twice that, so that what merely waits is never trimmed.
    options.MaxBacklog = settings.MaxPending;
    options.MaxLength = settings.MaxPending > std::numeric_limits<std::size_t>::max() / 2
                            ? std::numeric_limits<std::size_t>::max()
                            : settings.MaxPending * 2;
    options.ClaimIdle = settings.ClaimIdle;
    options.Notes = &clients.Notes();
    return std::make_unique<vk::queue::Queue>(clients.Cache().storage, settings.Redis,
                                              std::move(options));
}

// `task` with a value, for platform::AwaitWithin.
asio::awaitable<bool> ended(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

// The VK values the bot runs with: the token, and the callback's as vk::init() read them or as
// a test set them (its group id as its decimal text).
std::vector<vk::StartupWarning> checkVkValues(const config::Settings& settings,
                                              const Overrides& overrides) {
    if (!overrides.Callback) return vk::StartupWarnings(vkUses(settings));
    const std::string groupId = std::to_string(overrides.Callback->GroupId);
    return vk::CheckValues(
        {vk::TOKEN, overrides.Callback->SecretKey, groupId, overrides.Callback->Confirmation},
        vkUses(settings));
}

// The warnings about the VK values and the start and stop lines: written whatever the mode, and
// each once, so no window. The tag is the one main's own messages carry.
constexpr platform::notes::Source STATUS_LINES{"cardbot:", {}};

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
    options.Notes = &clients_.Notes();
    return options;
}

std::string Bot::longPollReadiness() const {
    const vk::LongPoll* poller = poller_.load(std::memory_order_acquire);
    const auto status = poller != nullptr ? poller->Status() : vk::LongPollStatus::Starting;
    return vk::IsHealthy(status) ? std::string() : std::string(vk::Describe(status));
}

Bot::Bot(const config::Settings& settings, const Endpoints& endpoints, const Overrides& overrides)
    : settings_(settings),
      clients_(settings, endpoints, overrides),
      queue_(makeQueue(settings, clients_, overrides)),
      acceptance_(&clients_.Repeats(), settings.MaxPending, vk::SearchWith(clients_.Services()),
                  &clients_.Services().Vk.Random, queue_.get()),
      endpoint_(callbackConfig(overrides), acceptance_),
      probe_(clients_.Cache().storage),
      vkWarnings_(checkVkValues(settings, overrides)),
      longPollOptions_(longPollOptions(settings, overrides)),
      server_(serverOptions(settings, overrides, clients_.Notes(), [this] { beginStop(); })) {
    // Also with Long Poll when the listener is on: a community moving from one intake to the
    // other may have VK send both for a while, and the memory of accepted events answers each
    // event once.
    server_.Handle("POST", "callback/message", "vk::HandleMessage", std::cref(endpoint_));
    // Redis away, and its pool too busy for the bot's load, each a check of its own: the second
    // with Redis answering tells an operator to look at the bot, not at Redis.
    readiness_.Add("redis", [this] { return probe_.Readiness(); });
    readiness_.Add("redis_pool", [this] { return probe_.PoolReadiness(); });
    readiness_.Add("vk", [reason = vk::NotReadyReason(vkWarnings_)] { return reason; });
    if (longPollOptions_) readiness_.Add("longpoll", [this] { return longPollReadiness(); });
    platform::http::AddAdminRoutes(server_, readiness_);

    platform::metrics::RegisterProcessGauges(figures_);
    figures_.Gauge("cardbot_build_info", "The build that runs: 1, labelled with its version.",
                   [] { return 1.0; }, {{"version", build::VERSION}, {"commit", build::COMMIT}});
    readiness_.Expose(figures_);
    clients_.ExposeFigures(figures_);
    vk::ExposeSearchesInFlight(acceptance_, figures_);
    // A body over the server's bound is refused (413) before any handler reads it, so the
    // events family learns of it from the server: its only route is the callback's.
    vk::CountOversizedEvents(
        [this] { return static_cast<double>(server_.AnsweredOnPublicListener(413)); }, figures_);
}

Bot::~Bot() {
    // The loops end first, joined; then, while they still exist, what would hand them work
    // later: the outside requests and page parses still under way, the queue, whose
    // consumer's timers and stop belong to one of them, and the poller (on a loop's timers too).
    server_.Halt();
    clients_.Close();
    queue_.reset();
    poller_.store(nullptr, std::memory_order_release);
    longPoll_.reset();
}

platform::Result<std::uint16_t> Bot::Start() {
    // Before serving: nothing else writes notes yet, and a bot that cannot bind ends right after.
    for (const auto& warning : vkWarnings_) {
        clients_.Notes().WriteNow(STATUS_LINES, "warning: " + warning.Text());
    }
    auto port = server_.Start(settings_.Listen);
    if (!port) return port;
    started_ = true;
    if (settings_.AdminListen) server_.SpawnAdminService("the Redis probe", probe_.Run());
    clients_.Start();
    if (longPollOptions_) {
        longPoll_.emplace(server_.ServiceExecutor(), *longPollOptions_);
        poller_.store(&*longPoll_, std::memory_order_release);
        // The first stop asks it to end, and the drain waits for it: it finishes the batch in
        // hand, keeps its position and lets the lease go for the next instance.
        server_.SpawnService("the Long Poll intake", longPoll_->Run(),
                             [this] { longPoll_->Stop(); });
    }
    // One loop reads the stream and runs the searches of its entries: at most MaxInWork of them
    // at once, waiting for the outside services' pace far more than for the loop.
    if (queue_) queue_->Start(server_.ServiceExecutor(), acceptance_.QueueHandler());
    StartFacts facts{.Version = build::VERSION,
                     .Commit = build::COMMIT,
                     .Mode = settings_.Mode,
                     .Callback = {},
                     .Admin = {},
                     .Intake = longPollOptions_ ? "longpoll" : "callback",
                     .Prices = settings_.Prices,
                     .Redis = platform::redis::DisplayUrl(settings_.Redis)};
    if (settings_.Listen)
        facts.Callback = platform::http::ListenAddress{settings_.Listen->Host, *port};
    if (settings_.AdminListen) facts.Admin = {settings_.AdminListen->Host, server_.AdminPort()};
    // Queued behind whatever the loops, running now, may have noted already.
    clients_.Notes().Write(STATUS_LINES, StartLine(facts));
    return port;
}

boost::system::error_code Bot::Wait() {
    const auto failure = server_.Wait();
    // The loops have stopped without destroying the frames of the searches still running: the
    // tickets they hold count what the stop's bound cut short.
    if (started_) {
        started_ = false;  // one stop line, whoever waits again
        clients_.Notes().Write(STATUS_LINES,
                               StopLine({.Cause = server_.Stopped(),
                                         .AbandonedSearches = acceptance_.SearchesInFlight(),
                                         .HandedBack = handedBack_,
                                         .Forgotten = forgotten_}));
    }
    // The process may end at once (main's _exit): what the notes still queue is written first.
    clients_.Notes().Flush(platform::notes::FLUSH_TIMEOUT);
    return failure;
}

void Bot::Stop() { server_.Stop(); }

void Bot::beginStop() {
    acceptance_.Stop();
    if (queue_) queue_->Stop();
    server_.SpawnTask("the drain", drain());
}

asio::awaitable<void> Bot::drained() const {
    if (queue_) co_await queue_->Drain();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (acceptance_.SearchesInFlight() > 0) {
        pause.expires_after(DRAIN_POLL);
        co_await pause.async_wait(platform::AS_TUPLE);
    }
}

asio::awaitable<void> Bot::drain() {
    // The wait runs on past the bound when it loses (Redis away keeps the queue's drain from
    // ending): it polls only, and ends with the loops.
    auto wait = ended(drained());
    const auto done = co_await platform::AwaitWithin(std::move(wait), settings_.DrainTimeout, {});
    if (done.Value) co_return;  // the server ends once its other background tasks have
    co_await abandon();
    server_.Stop();  // the second: the loops stop now, with the searches given up in them
}

asio::awaitable<void> Bot::abandon() {
    auto unanswered = acceptance_.Abandon();
    if (queue_) queue_->Abandon();
    // What is in flight beside the searches from memory are the queue's entries.
    const std::size_t inFlight = acceptance_.SearchesInFlight();
    const std::size_t searches = std::min(unanswered.Searches, inFlight);
    const std::size_t remembered = unanswered.Remembered.size();
    auto forget = ended(clients_.Repeats().Forget(std::move(unanswered.Remembered)));
    co_await platform::AwaitWithin(std::move(forget), ABANDON_BOUND, {});
    if (queue_) {
        // What the hand-back could not reach stays pending here: claimed after the claim time.
        auto handedBack = ended(queue_->Drain());
        co_await platform::AwaitWithin(std::move(handedBack), ABANDON_BOUND, {});
    }
    handedBack_ = inFlight - searches;
    forgotten_ = remembered;
}

}  // namespace app
