#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/limits/clock.hpp"
#include "platform/notes/sink.hpp"
#include "vk/handlers.hpp"

namespace app {

// What tests and benchmarks change in the bot that main builds; each is as main has it unless
// set. Everything else comes from config::Settings and Endpoints, which tests fill as they need.
struct Overrides {
    // The HTTP client's bound on a whole request (40 s): a test's peer that never answers then
    // costs the test that long at most.
    std::optional<std::chrono::milliseconds> RequestTimeout{};
    // The outbox's wait before its first resend (1 s; the schedule takes 31 s in all), how long
    // VK's error 6 holds the sends back (1 s), and for how long after a reply's first request an
    // error 6 costs none of its resends (5 min).
    std::optional<std::chrono::milliseconds> ResendBase{};
    std::optional<std::chrono::milliseconds> TooManyHold{};
    std::optional<std::chrono::milliseconds> TooManyWithin{};
    // No pace between requests to Scryfall, nor between sends to VK, whatever the settings say.
    bool Unpaced = false;
    // The clock the limits on Scryfall and VK pace by (the steady clock): a test's own clock
    // gives turns at exact times that the test moves through.
    std::shared_ptr<platform::limits::Clock> Clock = platform::limits::SteadyClock();
    // Where every operator note and failure report goes (the outbox's, the store's, the shared
    // slots', the server's start-up messages and reports): a sink that outlives the bot. None: the
    // bot's own, on standard error. And where the request log goes.
    platform::notes::Sink* Notes = nullptr;
    int LogFd = STDOUT_FILENO;
    // The server's event loops (0: one per CPU this process may use) and the store pages'
    // parser threads (at least one).
    std::size_t LoopThreads = 0;
    std::size_t ParserThreads = 2;
    // What a test process keeps to itself: SIGTERM and SIGINT, and its file limit.
    bool HandleSignals = true;
    bool RaiseFileLimit = true;
    // The callback endpoint's secret, group and confirmation: SECRET_KEY, GROUPID and
    // CONFIRMATION_STRING as vk::init() read them, unless set.
    std::optional<vk::EndpointConfig> Callback{};
    // How long the card index waits before it tries again, for a folder another instance holds
    // and after a failure (10 s and 30 min, doubling): a test's instances take turns at once.
    std::optional<std::chrono::milliseconds> CardIndexRetry{};
};

}  // namespace app
