#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "app/clients.hpp"
#include "app/overrides.hpp"
#include "caching/readiness.hpp"
#include "config/settings.hpp"
#include "endpoints.hpp"
#include "platform/errors.hpp"
#include "platform/http_server/admin.hpp"
#include "platform/http_server/server.hpp"
#include "platform/metrics/registry.hpp"
#include "vk/handlers.hpp"
#include "vk/long_poll.hpp"
#include "vk/queue/queue.hpp"
#include "vk/secrets.hpp"

namespace app {

// The whole bot, built once from the settings and the outside endpoints: main builds one, and so
// do tests of the bot in process. It owns the Clients (what the dialogue reaches the outside
// through), the road of an accepted event (vk::Acceptance: the bound on searches in flight, the
// memory of accepted events, the search), the callback endpoint in front of it, the HTTP server
// with the callback route and the admin routes, the checks behind /readyz (the probe of Redis,
// "redis"; the VK values, "vk"), and the figures it puts on the metrics page. What it says on
// the error output in every mode: a warning for each VK value missing or malformed, one line
// once it serves, one line once it has stopped (status_lines.hpp).
//
// With CARDBOT_VK_EVENTS=longpoll it also owns the second intake, vk::LongPoll: a service task
// on one of the server's loops that asks VK for the community's events and hands each to the same
// Acceptance as the callback endpoint (vk::AcceptanceHandoff), whose tasks the server starts on
// its loops in turn and waits for at a stop like the callback's. The first stop asks the poller
// to end before the drain (it finishes the batch in hand and keeps its position); its readiness
// check, "longpoll", says why while it cannot poll; the start line names the intake.
//
// With CARDBOT_QUEUE=redis it also owns the durable queue of accepted events (a Redis stream
// every instance reads): the Acceptance offers each event to it, from either intake, before the
// event is acknowledged, and its consumer, on one of the server's loops, hands every entry back
// to the Acceptance's search.
//
// The stop, from the first signal (or Stop): the Acceptance turns new messages away (503, or
// left to the next poller), the queue reads no more, and the drain waits for the searches under
// way and the entries in work for CARDBOT_DRAIN_TIMEOUT. What is still unanswered then is not
// dropped unseen: a search from memory is given up, its event forgotten by the memory of
// accepted events (so that a delivery VK makes again is taken) and counted in one note; an entry
// of the queue is handed back for another instance.
class Bot {
public:
    // Nothing is bound or opened before Start. `overrides`: see Overrides.
    Bot(const config::Settings& settings, const Endpoints& endpoints,
        const Overrides& overrides = {});
    // Stops at once when still serving, then ends what it owns: the loops first, then the poller
    // they ran, then the server.
    ~Bot();
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    // Writes the warnings about the VK values, binds the callback listener (CARDBOT_LISTEN; port
    // 0: a free one) and the admin listener, starts the loops and, with the admin listener, the
    // Redis probe, then what the Clients run in the background (the card index's keeper), with
    // Long Poll the poller, and writes the start line. The public port (0 without a callback
    // listener), or why binding failed (written on the error output). Once only.
    platform::Result<std::uint16_t> Start();
    // Blocks until serving has ended: after Stop or a signal, once the searches already accepted
    // have finished (CARDBOT_DRAIN_TIMEOUT at most, and what giving up on the rest takes), or at
    // once after accepting failed for good, whose error it gives. The request log is written out
    // by then, and the stop line (after Start only).
    boost::system::error_code Wait();
    // Stops accepting and lets the accepted searches finish, as a first SIGTERM does; a second
    // call ends at once. Safe from any thread.
    void Stop();

    // The admin listener's port after Start (0 without one).
    std::uint16_t AdminPort() const noexcept { return server_.AdminPort(); }
    // The road of its accepted events: the searches in flight.
    const vk::Acceptance& Accepted() const noexcept { return acceptance_; }

private:
    // The poller's options with CARDBOT_VK_EVENTS=longpoll, else none; from the clients and the
    // acceptance, which are made by then.
    std::optional<vk::LongPollOptions> longPollOptions(const config::Settings& settings,
                                                       const Overrides& overrides);
    // "" while the poller polls or stands by for the instance that does, else why not: the
    // readiness check "longpoll". From any thread.
    std::string longPollReadiness() const;
    // At the first stop, on the server's control thread.
    void beginStop();
    // The drain of a stop, a background task of the server: waits for what was accepted, within
    // the bound, gives up on the rest, then has the server end.
    boost::asio::awaitable<void> drain();
    boost::asio::awaitable<void> drained() const;
    boost::asio::awaitable<void> abandon();

    const config::Settings settings_;
    Clients clients_;
    // CARDBOT_QUEUE=redis; null with memory. Before what offers to it and the loops it reads on.
    std::unique_ptr<vk::queue::Queue> queue_;
    vk::Acceptance acceptance_;
    const vk::CallbackEndpoint endpoint_;
    const caching::RedisProbe probe_;
    // What the values of VK it was configured with lack (vk::CheckValues), and the checks
    // behind /readyz, which read the probe and those.
    const std::vector<vk::StartupWarning> vkWarnings_;
    platform::http::ReadinessChecks readiness_;
    bool started_ = false;  // Start bound the listeners: Wait writes the stop line
    // With Long Poll: the poller's options (its handoff starts each event's task on the server's
    // loops), and the poller, made at Start on the loop the server gives its services (it lives
    // on that loop's timers) and published for /readyz once made. ~Bot halts the loops before the
    // poller goes, and the poller goes before the server and its loops.
    const std::optional<vk::LongPollOptions> longPollOptions_;
    std::atomic<const vk::LongPoll*> poller_{nullptr};
    // What a stop that gave up did with what it gave up on, for the stop line: written by the
    // drain on a loop, read by Wait once the loops have been joined.
    std::size_t handedBack_ = 0;
    std::size_t forgotten_ = 0;
    // After what its loops' tasks use, so that it ends first.
    platform::http::Server server_;
    std::optional<vk::LongPoll> longPoll_;
    // Last, so that the page stops reading the limiters, the acceptance and the server before
    // any of them is gone.
    platform::metrics::Scope figures_;
};

}  // namespace app
