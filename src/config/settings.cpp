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

std::optional<std::string_view> environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

// The text a row reads when its variable is unset (or empty, unless empty is a value): the value
// of the variable it takes its default from, else its Default.
std::string_view defaultOf(const Setting& setting) {
    if (!setting.DefaultFrom.empty()) {
        const std::string_view from = environment(setting.DefaultFrom).value_or("");
        const std::string_view first = from.substr(0, from.find(':'));
        if (!first.empty()) return first;
    }
    return setting.Default;
}

// "<NAME>: "<value>" <why>", the value shown with its non-printable bytes escaped. The value
// may only be one that carries no secret, or one already redacted.
Refusal refusal(std::string_view name, std::string_view value, std::string_view why) {
    Refusal refused{std::string(name)};
    refused.Text.append(": \"");
    platform::text::AppendPrintable(refused.Text, value);
    refused.Text.append("\" ").append(why);
    return refused;
}

// A row's reader that puts what `kind` reads into the field `Field` of Settings.
template <auto Field, class T>
Reader into(Kind<T> kind) {
    return [kind = std::move(kind)](std::string_view text,
                                    Settings& settings) -> std::optional<Fault> {
        auto value = kind(text);
        if (!value) return std::move(value).error();
        settings.*Field = std::move(*value);
        return std::nullopt;
    };
}

// Worded to follow the quoted value in a refusal; both listeners use it, and the admin one appends
// its extra choice, off.
constexpr std::string_view LISTEN_FORM =
    "is not [host]:port (a numeric IPv4 address, an IPv6 address in brackets, or nothing for every "
    "address, then a port from 1 to 65535)";

// "[host]:port": a port from 1 to 65535 after the last ":", before it nothing (every address), a
// numeric IPv4 address, or an IPv6 address in brackets. Names are not resolved: an address that
// depends on DNS at start would bind differently from one start to the next.
std::optional<platform::http::ListenAddress> listenAddress(std::string_view text) {
    // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080". Without brackets, "::1" splits into ":" and "1", and the
    // IPv4 parse then refuses the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    const auto port = platform::text::ParseWhole(portText, 65535);
    // Port 0 is within ParseWhole's bound, so it needs its own test.
    if (!port || *port == 0) return std::nullopt;
    platform::http::ListenAddress address{"", static_cast<std::uint16_t>(*port)};
    boost::system::error_code bad;
    // An empty pair of brackets fails the size test and goes to the IPv4 branch, which refuses it.
    if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
        address.Host = host.substr(1, host.size() - 2);
        boost::asio::ip::make_address_v6(address.Host, bad);
    } else if (!host.empty()) {
        address.Host = host;
        boost::asio::ip::make_address_v4(address.Host, bad);
    }
    // An empty host runs neither parse and leaves `bad` unset, so it passes as every address. The
    // parses only check the form; what is kept is the host's text, without brackets.
    if (bad) return std::nullopt;
    return address;
}

// Scryfall's language codes ("lang" of a card object), English aside: its names are the index's
// own anyway.
Kind<std::vector<std::string>> cardLanguages() {
    std::vector<std::pair<std::string_view, std::string>> codes;
    for (const char* code : {"es", "fr", "de", "it", "pt", "ja", "ko", "ru", "zhs", "zht", "he",
                             "la", "grc", "ar", "sa", "ph"}) {
        codes.emplace_back(code, code);
    }
    const Kind<std::vector<std::string>> list =
        ListOf(OneOf<std::string>(std::move(codes)),
               "is not a list of Scryfall's language codes separated by commas (es, fr, de, it, "
               "pt, ja, ko, ru, zhs, zht, he, la, grc, ar, sa, ph), nor empty");
    return [list](std::string_view text) -> Result<std::vector<std::string>, Fault> {
        if (text.empty()) return std::vector<std::string>();
        return list(text);
    };
}

Kind<platform::http::ListenAddress> listenAddressKind() {
    return Parsed(listenAddress, std::string(LISTEN_FORM));
}

// REDIS_URL's connection options over the pool's defaults; a refusal shows the URL redacted,
// and ParseUrl's reason names the part that is wrong.
Result<platform::redis::Options, Fault> redisUrl(std::string_view text) {
    std::string why;
    auto options = platform::redis::ParseUrl(text, why);
    if (!options) return Fault{std::move(why), platform::redis::RedactUrl(text)};
    return std::move(*options);
}

// A name cache entry that outlives ten years is a mistake; Redis refuses much larger ones, and
// every write would then fail unseen.
constexpr std::uint64_t MAX_NAME_CACHE_SECONDS = 10ULL * 365 * 24 * 3600;

// VK advises 25 s, as proxies on the way cut connections at 30 s; and a wait with the poller's
// slack of 10 s must stay within the HTTP client's 40 s for a whole request.
constexpr std::uint64_t MAX_LONGPOLL_WAIT_SECONDS = 25;

constexpr auto MAX_MILLISECONDS =
    static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());

Kind<std::chrono::milliseconds> wholeMilliseconds() {
    return Whole<std::chrono::milliseconds>(0, MAX_MILLISECONDS,
                                            "is not a whole number of milliseconds");
}

// Whether a listener on `a` would take connections meant for `b` (or fail to bind beside it).
bool overlap(const platform::http::ListenAddress& a, const platform::http::ListenAddress& b) {
    const auto everywhere = [](const std::string& host) {
        return host.empty() || host == "0.0.0.0" || host == "::";
    };
    return a.Port == b.Port && (a.Host == b.Host || everywhere(a.Host) || everywhere(b.Host));
}

// The checks across settings, once every row has read.
std::optional<Refusal> crossCheck(const Settings& settings) {
    if (!settings.Listen) {
        if (settings.Events == VkEvents::Callback) {
            return refusal("CARDBOT_LISTEN", "off",
                           "is only for CARDBOT_VK_EVENTS=longpoll: VK's callbacks need the "
                           "listener");
        }
        return std::nullopt;
    }
    if (settings.AdminListen && overlap(*settings.AdminListen, *settings.Listen)) {
        return refusal("CARDBOT_ADMIN_LISTEN", settings.AdminListen->Text(),
                       "is on the callback port (" + settings.Listen->Text() +
                           "): the admin listener is never on the public port");
    }
    return std::nullopt;
}

}  // namespace

std::span<const Setting> Table() {
    using cardsinfo::PriceSources;
    using platform::http::Mode;
    // In the order Read reads them: of two values that do not read, the first row's is refused.
    // Built on first use, so that no other file's static initialisation finds it empty.
    static const Setting TABLE[] = {
        {platform::http::MODE_VARIABLE,
         "debug writes start-up messages and notes on standard error; release and test only what "
         "needs an operator: the VK values missing, the start and the stop, failures, replies "
         "given up or refused, pacing falling back, store pages without rows",
         "debug",
         into<&Settings::Mode>(OneOf<Mode>(
             {{"debug", Mode::Debug}, {"release", Mode::Release}, {"test", Mode::Test}}))},
        {"CARDBOT_SCRYFALL_INTERVAL_MS",
         "the least time between two requests to Scryfall, in milliseconds", "100",
         into<&Settings::ScryfallInterval>(wholeMilliseconds())},
        {"CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS",
         "the least time between two requests to Scryfall's /cards/search, /cards/named, "
         "/cards/random and /cards/collection together, in milliseconds",
         "500", into<&Settings::ScryfallSearchInterval>(wholeMilliseconds())},
        {"CARDBOT_PRICES",
         "where offers come from: store (the store's search page), scryfall (Scryfall's daily "
         "TCGplayer prices) or store,scryfall (Scryfall when the store lists none)",
         "store",
         into<&Settings::Prices>(
             OneOf<PriceSources>({{"store", PriceSources::Store},
                                  {"scryfall", PriceSources::Scryfall},
                                  {"store,scryfall", PriceSources::StoreThenScryfall}}))},
        {"CARDBOT_NAME_CACHE_TTL",
         "how long a resolved card name is kept in Redis, in seconds, 0 for not at all; \"no such "
         "card\" an hour at most",
         "0",
         into<&Settings::NameCacheTtl>(Whole<std::chrono::seconds>(
             0, MAX_NAME_CACHE_SECONDS, "is not a whole number of seconds from 0 to 315360000"))},
        // A billion a second is an interval of one nanosecond, the clock's tick.
        {"CARDBOT_VK_RATE",
         "the most replies sent to VK a second, spread evenly, a positive whole number; VK "
         "takes 20 from a community token",
         "20",
         into<&Settings::VkRate>(Whole<unsigned>(
             1, 1'000'000'000, "is not a whole number of messages a second from 1 to 1000000000"))},
        {"CARDBOT_MAX_PENDING",
         "the messages in work at which new ones are answered 503 for VK to deliver later, a "
         "positive whole number, about 10 KB each",
         "50000",
         into<&Settings::MaxPending>(Whole<std::size_t>(1, std::numeric_limits<std::size_t>::max(),
                                                        "is not a positive whole number"))},
        {"REDIS_URL",
         "the price cache: redis://[[user]:password@]host[:port][/db], rediss://... for TLS, or "
         "unix:///path/to.sock[?db=N]",
         REDIS_URL, into<&Settings::Redis>(Kind<platform::redis::Options>(redisUrl))},
        {"CARDBOT_SHARED_PACING",
         "on: every instance on the same REDIS_URL shares the limits on Scryfall and VK; off: each "
         "instance paces its own requests",
         "off", into<&Settings::SharedPacing>(OneOf<bool>({{"on", true}, {"off", false}}))},
        {"CARDBOT_VK_EVENTS",
         "how VK's events come in: callback (VK posts them to the callback listener) or longpoll "
         "(the bot asks VK's Bots Long Poll for them; no public port needed)",
         "callback",
         into<&Settings::Events>(OneOf<VkEvents>(
             {{"callback", VkEvents::Callback}, {"longpoll", VkEvents::LongPoll}}))},
        {"CARDBOT_LONGPOLL_WAIT",
         "with longpoll, how long each request waits at VK for an event, in seconds, 1 to 25", "25",
         into<&Settings::LongPollWait>(Whole<std::chrono::seconds>(
             1, MAX_LONGPOLL_WAIT_SECONDS, "is not a whole number of seconds from 1 to 25"))},
        {"CARDBOT_LISTEN",
         "[host]:port of the callback listener: without a host every local address; a numeric "
         "address binds that one, e.g. 127.0.0.1:8080 or [::1]:8080; \"off\" (longpoll only) "
         "disables it",
         ":80", into<&Settings::Listen>(OrOff(listenAddressKind()))},
        {"CARDBOT_ADMIN_LISTEN",
         "[host]:port of the admin listener (GET /metrics, /healthz, /readyz), never the callback "
         "port; \"off\" disables it",
         "127.0.0.1:9180", into<&Settings::AdminListen>(OrOff(listenAddressKind()))},
        {"CARDBOT_CARD_INDEX",
         "on: card names, printings and Scryfall's prices come from a local index of Scryfall's "
         "bulk files first, the API answering what it cannot; off: the API answers every lookup",
         "off", into<&Settings::CardIndex>(OneOf<bool>({{"on", true}, {"off", false}}))},
        {"CARDBOT_CARD_LANGS",
         "the languages whose printed names the card index knows beside English, Scryfall's codes "
         "separated by commas (ru,ja); empty for none, and all_cards is never fetched",
         "ru", into<&Settings::CardLanguages>(cardLanguages()), true},
        {"CARDBOT_CARD_INDEX_REFRESH",
         "how often Scryfall is asked whether its bulk files changed, with a unit (s, m, h, d), "
         "from 10m to 7d; all_cards is fetched at most weekly",
         "12h",
         into<&Settings::CardIndexRefresh>(
             Duration(std::chrono::minutes(10), std::chrono::hours(7 * 24),
                      "is not a length of time from 10m to 7d with its unit (s, m, h or d)"))},
        {"CARDBOT_DATA_DIR", "the folder of the card index's files, an absolute path",
         "/var/lib/cardbot", into<&Settings::DataDir>(AbsolutePath("is not an absolute path")),
         false, "STATE_DIRECTORY"},
    };
    return TABLE;
}

Result<Settings, Refusal> Read() {
    Settings settings;
    for (const Setting& setting : Table()) {
        const auto set = environment(setting.Name);
        std::string_view text = set.value_or("");
        const bool given = set && (!text.empty() || setting.EmptyIsAValue);
        if (!given) text = defaultOf(setting);
        // A row without a default keeps the field's own.
        if (!given && text.empty()) continue;
        if (auto fault = setting.Read(text, settings)) {
            return refusal(setting.Name, fault->Shown.value_or(std::string(text)), fault->Why);
        }
    }
    if (auto refused = crossCheck(settings)) return std::move(*refused);
    return settings;
}

}  // namespace config
