#pragma once
// The two lines every mode writes on standard error about the bot as a whole: what it serves
// with, once it is serving, and why it stopped and what it left. Each is one line, for a log
// reader (journald, docker logs) to find the start and the end of a run without reading further.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cardsinfo/price_sources.hpp"
#include "platform/http_server/mode.hpp"
#include "platform/http_server/server.hpp"

namespace app {

// What the start line names.
struct StartFacts {
    std::string_view Version;  // build::VERSION
    std::string_view Commit;   // build::COMMIT, "" when unknown
    platform::http::Mode Mode = platform::http::Mode::Debug;
    // The addresses bound, with the ports the system chose for port 0; a listener that is off:
    // none.
    std::optional<platform::http::ListenAddress> Callback;
    std::optional<platform::http::ListenAddress> Admin;
    // How events come in: "callback" (VK posts them to the callback listener) or "longpoll" (the
    // bot asks VK's Long Poll for them), as CARDBOT_VK_EVENTS writes it.
    std::string_view Intake = "callback";
    cardsinfo::PriceSources Prices = cardsinfo::PriceSources::Store;
    std::string Redis;  // platform::redis::DisplayUrl: the password hidden
};

// "serving 1.0.0 (commit 3f2a9c1b0d4e) in release mode: callback listener :80, admin listener
// 127.0.0.1:9180, intake callback, prices store, redis redis://localhost:6379/0", for the note
// sink, which puts the tag "cardbot:" in front.
std::string StartLine(const StartFacts& facts);

// What the stop line names.
struct StopFacts {
    platform::http::StopCause Cause;
    // Accepted events whose search was still running when the stop's bound ran out: their
    // replies will not be sent by this process.
    std::size_t AbandonedSearches = 0;
};

// "stopped after SIGTERM: every accepted search finished", or "... 3 searches in flight
// abandoned, their replies unsent"; "after a stop request", "after accepting failed (<error>)".
std::string StopLine(const StopFacts& facts);

// The name of a price source as CARDBOT_PRICES writes it.
std::string_view PriceSourcesName(cardsinfo::PriceSources prices) noexcept;

}  // namespace app
