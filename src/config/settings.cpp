#include "config/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include "endpoints.hpp"
#include "platform/redis/url.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/numbers.hpp"

namespace config {
namespace {

constexpr Variable VARIABLES[] = {
    {platform::http::MODE_VARIABLE,
     "debug (the default) writes start-up messages and notes on standard error; release and test "
     "only what needs an operator (failures, replies given up or refused, pacing falling back)"},
    {"CARDBOT_SCRYFALL_INTERVAL_MS",
     "the least time between two requests to Scryfall, in milliseconds (default 100)"},
    {"CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS",
     "the least time between two requests to Scryfall's /cards/search, /cards/named, "
     "/cards/random and /cards/collection together, in milliseconds (default 500)"},
    {"CARDBOT_PRICES",
     "where offers come from: store (the default: the store's search page), scryfall (Scryfall's "
     "daily TCGplayer prices) or store,scryfall (Scryfall when the store lists none)"},
    {"CARDBOT_NAME_CACHE_TTL",
     "how long a resolved card name is kept in Redis, in seconds; \"no such card\" an hour at "
     "most (default 0: off)"},
    {"REDIS_URL",
     "the price cache: redis://[[user]:password@]host[:port][/db], rediss://... for TLS, or "
     "unix:///path/to.sock[?db=N] (default redis://localhost:6379/0)"},
    {"CARDBOT_SHARED_PACING",
     "on: every instance on the same REDIS_URL shares the limits on Scryfall and VK; off (the "
     "default): each instance paces its own requests"},
    {"CARDBOT_LISTEN",
     "[host]:port of the callback listener: \":80\" (the default) is every local address; a "
     "numeric address binds that one, e.g. 127.0.0.1:8080 or [::1]:8080"},
    {"CARDBOT_ADMIN_LISTEN",
     "[host]:port of the admin listener (GET /metrics, /healthz, /readyz), 127.0.0.1:9180 by "
     "default, never the callback port; \"off\" disables it"},
    {"CARDBOT_VK_RATE",
     "the most replies sent to VK a second, spread evenly, a positive whole number (default 20, "
     "what VK takes from a community token)"},
    {"CARDBOT_MAX_PENDING",
     "the messages in work at which new ones are answered 503 for VK to deliver later, a "
     "positive whole number (default 50000, about 0.5 GB)"},
};

constexpr std::string_view LISTEN_FORM =
    "is not [host]:port (a numeric IPv4 address, an IPv6 address in brackets, or nothing for every "
    "address, then a port from 1 to 65535)";

std::string_view environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// "<NAME>: "<value>" <why>", the value shown with its non-printable bytes escaped. The value
// may only be one that carries no secret, or one already redacted.
std::string refusal(std::string_view name, std::string_view value, std::string_view why) {
    std::string text(name);
    text.append(": \"");
    platform::text::AppendPrintable(text, value);
    text.append("\" ").append(why);
    return text;
}

// A name cache entry that outlives ten years is a mistake; Redis refuses much larger ones, and
// every write would then fail unseen.
constexpr std::uint64_t MAX_NAME_CACHE_SECONDS = 10ULL * 365 * 24 * 3600;

std::optional<cardsinfo::PriceSources> priceSources(std::string_view text) {
    if (text.empty() || text == "store") return cardsinfo::PriceSources::Store;
    if (text == "scryfall") return cardsinfo::PriceSources::Scryfall;
    if (text == "store,scryfall") return cardsinfo::PriceSources::StoreThenScryfall;
    return std::nullopt;
}

// Reads the whole number `name`, from `least` to `most`, and hands it to `set` when it is set;
// false, with `error` set (`what` saying what the value must be), when it does not read.
template <class Set>
bool readWhole(std::string_view name, std::uint64_t least, std::uint64_t most,
               std::string_view what, std::string& error, Set set) {
    const std::string_view text = environment(name);
    if (text.empty()) return true;
    const auto parsed = platform::text::ParseWhole(text, most);
    if (!parsed || *parsed < least) {
        error = refusal(name, text, what);
        return false;
    }
    set(*parsed);
    return true;
}

// An interval in milliseconds, 0 included.
bool readInterval(std::string_view name, std::chrono::milliseconds& into, std::string& error) {
    return readWhole(
        name, 0, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()),
        "is not a whole number of milliseconds", error, [&](std::uint64_t count) {
            into = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(count));
        });
}

// "[host]:port": a port from 1 to 65535 after the last ":", before it nothing (every address), a
// numeric IPv4 address, or an IPv6 address in brackets. Names are not resolved: an address that
// depends on DNS at start would bind differently from one start to the next.
std::optional<platform::http::ListenAddress> listenAddress(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    const auto port = platform::text::ParseWhole(portText, 65535);
    if (!port || *port == 0) return std::nullopt;
    platform::http::ListenAddress address{"", static_cast<std::uint16_t>(*port)};
    boost::system::error_code bad;
    if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
        address.Host = host.substr(1, host.size() - 2);
        boost::asio::ip::make_address_v6(address.Host, bad);
    } else if (!host.empty()) {
        address.Host = host;
        boost::asio::ip::make_address_v4(address.Host, bad);
    }
    if (bad) return std::nullopt;
    return address;
}

// Whether a listener on `a` would take connections meant for `b` (or fail to bind beside it).
bool overlap(const platform::http::ListenAddress& a, const platform::http::ListenAddress& b) {
    const auto everywhere = [](const std::string& host) {
        return host.empty() || host == "0.0.0.0" || host == "::";
    };
    return a.Port == b.Port && (a.Host == b.Host || everywhere(a.Host) || everywhere(b.Host));
}

}  // namespace

std::span<const Variable> Variables() noexcept { return VARIABLES; }

std::optional<Settings> Read(std::string& error) {
    Settings settings;

    const std::string_view mode = environment(platform::http::MODE_VARIABLE);
    if (const auto parsed = platform::http::ParseMode(mode)) {
        settings.Mode = *parsed;
    } else {
        error = refusal(platform::http::MODE_VARIABLE, mode, "is not debug, release or test");
        return std::nullopt;
    }

    if (!readInterval("CARDBOT_SCRYFALL_INTERVAL_MS", settings.ScryfallInterval, error) ||
        !readInterval("CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS", settings.ScryfallSearchInterval,
                      error)) {
        return std::nullopt;
    }

    const std::string_view prices = environment("CARDBOT_PRICES");
    if (const auto parsed = priceSources(prices)) {
        settings.Prices = *parsed;
    } else {
        error = refusal("CARDBOT_PRICES", prices, "is not store, scryfall or store,scryfall");
        return std::nullopt;
    }

    // CARDBOT_VK_RATE's billion a second is an interval of one nanosecond, the clock's tick.
    const bool wholeNumbersRead =
        readWhole("CARDBOT_NAME_CACHE_TTL", 0, MAX_NAME_CACHE_SECONDS,
                  "is not a whole number of seconds from 0 to 315360000", error,
                  [&](std::uint64_t seconds) {
                      settings.NameCacheTtl =
                          std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
                  }) &&
        readWhole("CARDBOT_VK_RATE", 1, 1'000'000'000,
                  "is not a whole number of messages a second from 1 to 1000000000", error,
                  [&](std::uint64_t rate) { settings.VkRate = static_cast<unsigned>(rate); }) &&
        readWhole("CARDBOT_MAX_PENDING", 1, std::numeric_limits<std::size_t>::max(),
                  "is not a positive whole number", error, [&](std::uint64_t most) {
                      settings.MaxPending = static_cast<std::size_t>(most);
                  });
    if (!wholeNumbersRead) return std::nullopt;

    std::string_view url = environment("REDIS_URL");
    if (url.empty()) url = REDIS_URL;
    std::string why;
    auto redis = platform::redis::ParseUrl(url, why, std::move(settings.Redis));
    if (!redis) {
        error = refusal("REDIS_URL", platform::redis::RedactUrl(url), why);
        return std::nullopt;
    }
    settings.Redis = std::move(*redis);

    const std::string_view shared = environment("CARDBOT_SHARED_PACING");
    if (shared == "on") {
        settings.SharedPacing = true;
    } else if (!shared.empty() && shared != "off") {
        error = refusal("CARDBOT_SHARED_PACING", shared, "is not on or off");
        return std::nullopt;
    }

    const std::string_view listen = environment("CARDBOT_LISTEN");
    if (!listen.empty()) {
        const auto parsed = listenAddress(listen);
        if (!parsed) {
            error = refusal("CARDBOT_LISTEN", listen, LISTEN_FORM);
            return std::nullopt;
        }
        settings.Listen = *parsed;
    }

    const std::string_view admin = environment("CARDBOT_ADMIN_LISTEN");
    if (admin == "off") {
        settings.AdminListen.reset();
    } else if (!admin.empty()) {
        const auto parsed = listenAddress(admin);
        if (!parsed) {
            error = refusal("CARDBOT_ADMIN_LISTEN", admin, std::string(LISTEN_FORM) + ", nor off");
            return std::nullopt;
        }
        settings.AdminListen = *parsed;
    }
    if (settings.AdminListen && overlap(*settings.AdminListen, settings.Listen)) {
        error = refusal("CARDBOT_ADMIN_LISTEN", settings.AdminListen->Text(),
                        "is on the callback port (" + settings.Listen.Text() +
                            "): the admin listener is never on the public port");
        return std::nullopt;
    }
    return settings;
}

}  // namespace config
