#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cardsinfo/price_sources.hpp"
#include "config/result.hpp"
#include "config/values.hpp"
#include "platform/http_server/mode.hpp"
#include "platform/http_server/server.hpp"
#include "platform/redis/client.hpp"

namespace config {

// How VK's events reach the bot.
enum class VkEvents {
    Callback,  // VK posts each event to the callback listener (Callback API)
    LongPoll,  // the bot asks VK for them itself (Bots Long Poll API), with no public port
};

// Every setting of the bot beyond the four VK_* values (vk/secrets): read once at start, after
// them, and only read afterwards. The defaults are the behaviour the bot has with nothing set,
// the same as the table's rows read from their Default (a unit test holds the two together),
// so that code building Settings by hand starts from what the bot runs with.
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
    // How VK's events come in: VK's calls to the callback listener, or the bot's Long Poll.
    VkEvents Events = VkEvents::Callback;  // CARDBOT_VK_EVENTS
    // How long each Long Poll request waits at VK for an event: VK answers at the latest after
    // it. Below the HTTP client's bound on a whole request (40 s) by more than the poller's slack
    // (10 s), and no longer than the 25 s VK advises, since proxies cut connections at 30 s.
    std::chrono::seconds LongPollWait{25};  // CARDBOT_LONGPOLL_WAIT
    // Where VK's callbacks come in: every local address, port 80. None ("off", Long Poll only):
    // no callback listener; the admin listener stays.
    std::optional<platform::http::ListenAddress> Listen =
        platform::http::ListenAddress{"", 80};  // CARDBOT_LISTEN
    // The admin listener (metrics, health), on the loopback interface unless set; none: "off".
    std::optional<platform::http::ListenAddress> AdminListen =
        platform::http::ListenAddress{"127.0.0.1", 9180};  // CARDBOT_ADMIN_LISTEN
    // The most messages.send a second, process-wide, spread evenly: VK takes about 20 a second
    // from a community token and refuses the rest (error 6).
    unsigned VkRate = 20;  // CARDBOT_VK_RATE
    // The searches in flight (accepted messages not yet answered) at which a new message is
    // answered 503 with Retry-After, for VK to deliver again later: about 10 KB each.
    std::size_t MaxPending = 50'000;  // CARDBOT_MAX_PENDING
    // The local card index: card names, printings and Scryfall's prices from Scryfall's bulk
    // files, asked before the API.
    bool CardIndex = false;  // CARDBOT_CARD_INDEX
    // The languages (Scryfall's codes) whose printed names the index knows beside the English
    // ones, filtered out of all_cards; none: all_cards is never fetched.
    std::vector<std::string> CardLanguages{"ru"};  // CARDBOT_CARD_LANGS
    // How often Scryfall's list of bulk files is asked whether they changed.
    std::chrono::seconds CardIndexRefresh{12 * 3600};  // CARDBOT_CARD_INDEX_REFRESH
    // Where the bulk files are kept, shared by the instances that run on one host.
    std::string DataDir = "/var/lib/cardbot";  // CARDBOT_DATA_DIR, else $STATE_DIRECTORY

    bool operator==(const Settings&) const = default;
};

// What a row does with its variable's text: sets its field of `settings`, or says why the text
// does not read.
using Reader = std::function<std::optional<Fault>(std::string_view text, Settings& settings)>;

// One row of the settings table, which --help lists, Read reads and the README's "Settings"
// table matches (a unit test holds the two together). Adding a setting is adding a row (and
// its field above, and its README line).
struct Setting {
    std::string_view Name;
    std::string_view Help;     // one line for --help: what it does and the values it takes
    std::string_view Default;  // what an unset or empty variable reads as, as it is written
    Reader Read;
    // An empty value is read as itself (a list of none), not as the default: only unset is.
    bool EmptyIsAValue = false;
    // A variable of another program (systemd's STATE_DIRECTORY) whose value, when it is set and
    // not empty, is the default instead of Default; of a list of paths (a:b), the first.
    std::string_view DefaultFrom{};
};

// Every setting Read looks at, in the order it reads them and --help lists them.
std::span<const Setting> Table();

// Why a setting stops the bot at start: "<NAME>: "<value>" <why>", the value with its
// non-printable bytes escaped (REDIS_URL shows its scheme alone). main writes it after
// "cardbot: " and exits 2.
struct Refusal {
    std::string Text;
};

// Reads every row of the table from the environment in turn, then the checks across settings
// (the admin listener never on the callback port; the callback listener off only with Long
// Poll). Gives the first refusal when a value does not read.
Result<Settings, Refusal> Read();

}  // namespace config
