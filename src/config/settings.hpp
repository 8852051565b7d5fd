#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cardsinfo/price_sources.hpp"
#include "platform/http_server/mode.hpp"
#include "platform/http_server/server.hpp"
#include "platform/redis/client.hpp"

namespace config {

// Every setting of the bot beyond the four VK_* values (vk/secrets): read once at start, after
// them, and only read afterwards. The defaults are the behaviour the bot has with nothing set.
struct Settings {
    platform::http::Mode Mode = platform::http::Mode::Debug;  // CARDBOT_MODE
    // The least time between two requests to Scryfall.
    std::chrono::milliseconds ScryfallInterval{100};  // CARDBOT_SCRYFALL_INTERVAL_MS
    // The least time between two requests to /cards/search, /cards/named, /cards/random and
    // /cards/collection together, which Scryfall limits to 2 a second.
    std::chrono::milliseconds ScryfallSearchInterval{500};  // CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS
    // Where a card's offers come from when they are not cached.
    cardsinfo::PriceSources Prices = cardsinfo::PriceSources::Store;  // CARDBOT_PRICES
    // How long a resolved card name is kept in Redis; 0: not at all.
    std::chrono::seconds NameCacheTtl{0};  // CARDBOT_NAME_CACHE_TTL
    // The price cache's server and how to reach it; every pool setting beyond the address keeps
    // its default. Holds the password: never printed.
    platform::redis::Options Redis;  // REDIS_URL
    // The limits on the outside services are shared through that Redis by every instance that
    // uses it, instead of each instance pacing its own requests.
    bool SharedPacing = false;  // CARDBOT_SHARED_PACING
    // Where VK's callbacks come in: every local address, port 80.
    platform::http::ListenAddress Listen{"", 80};  // CARDBOT_LISTEN
    // The admin listener (metrics, health), on the loopback interface unless set; none: "off".
    std::optional<platform::http::ListenAddress> AdminListen =
        platform::http::ListenAddress{"127.0.0.1", 9180};  // CARDBOT_ADMIN_LISTEN
    // The most messages.send a second, process-wide, spread evenly: VK takes about 20 a second
    // from a community token and refuses the rest (error 6).
    unsigned VkRate = 20;  // CARDBOT_VK_RATE
    // The searches in flight (accepted messages not yet answered) at which a new message is
    // answered 503 with Retry-After, for VK to deliver again later: about 10 KB each.
    std::size_t MaxPending = 50'000;  // CARDBOT_MAX_PENDING
};

// One setting as the README's table and --help list it.
struct Variable {
    std::string_view Name;
    std::string_view Help;  // one line: what it does, its values and its default
};

// Every variable Read looks at, in the order --help lists them.
std::span<const Variable> Variables() noexcept;

// Reads every setting from the environment; an unset or empty variable keeps its default. A
// value that does not read gives nothing and `error` says why: the variable's name and the value
// (with non-printable bytes escaped; never the value of a secret, and REDIS_URL with its
// password masked). main writes it and exits 2.
std::optional<Settings> Read(std::string& error);

}  // namespace config
