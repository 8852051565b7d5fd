#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/environment.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;

// Every variable the settings read, systemd's STATE_DIRECTORY among them.
std::vector<std::string> allVariables() {
    std::vector<std::string> names = {"STATE_DIRECTORY"};
    for (const auto& setting : config::Table()) names.emplace_back(setting.Name);
    return names;
}

// The refusal Read gives for the environment as it is; "" when the settings read.
std::string refusal() {
    const auto read = config::Read();
    return read ? std::string() : read.error().Text;
}

// Unset and empty read alike, as each row's default (but an empty list of languages, which is
// none); and those are what Settings holds when code builds it by hand.
TEST(Settings, NothingSetGivesTheDefaults) {
    for (const bool empty : {false, true}) {
        testsupport::ScopedEnvironment environment(allVariables());
        if (empty) {
            for (const auto& name : allVariables()) environment.Set(name, "");
        }
        const auto settings = config::Read();
        ASSERT_TRUE(settings) << settings.error().Text;
        EXPECT_EQ(settings->Mode, platform::http::Mode::Debug);
        EXPECT_EQ(settings->ScryfallInterval, 100ms);
        EXPECT_EQ(settings->ScryfallSearchInterval, 500ms);  // Scryfall's 2 a second
        EXPECT_EQ(settings->Prices, cardsinfo::PriceSources::Store);
        EXPECT_EQ(settings->NameCacheTtl, 0s);
        // Today's address, nothing sent before the first command.
        EXPECT_EQ(settings->Redis.Kind, platform::redis::Transport::Tcp);
        EXPECT_EQ(settings->Redis.Host, "localhost");
        EXPECT_EQ(settings->Redis.Port, 6379);
        EXPECT_EQ(settings->Redis.Password, "");
        EXPECT_EQ(settings->Redis.Database, 0u);
        EXPECT_FALSE(settings->SharedPacing);
        EXPECT_EQ(settings->Events, config::VkEvents::Callback);
        EXPECT_EQ(settings->LongPollWait, 25s);  // VK's advice
        EXPECT_EQ(settings->Listen, (platform::http::ListenAddress{"", 80}));
        EXPECT_EQ(settings->AdminListen, (platform::http::ListenAddress{"127.0.0.1", 9180}));
        EXPECT_EQ(settings->VkRate, 20u);
        EXPECT_EQ(settings->MaxPending, 50'000u);
        EXPECT_FALSE(settings->CardIndex);
        EXPECT_EQ(settings->CardLanguages,
                  empty ? std::vector<std::string>{} : std::vector<std::string>{"ru"});
        EXPECT_EQ(settings->CardIndexRefresh, 12h);
        EXPECT_EQ(settings->DataDir, "/var/lib/cardbot");
        config::Settings want;
        if (empty) want.CardLanguages.clear();
        EXPECT_TRUE(*settings == want) << "a row's default differs from its field's";
    }
}

// Under systemd (StateDirectory=) the data folder is the one it made for the bot, unless the
// operator names another.
TEST(Settings, DataDirDefaultsToSystemdsStateDirectory) {
    const std::pair<const char*, const char*> rows[] = {
        {"/var/lib/cardbot-2", "/var/lib/cardbot-2"},
        {"/var/lib/cardbot:/var/lib/other", "/var/lib/cardbot"},
        {"", "/var/lib/cardbot"},
    };
    for (const auto& [state, want] : rows) {
        testsupport::ScopedEnvironment environment(allVariables());
        environment.Set("STATE_DIRECTORY", state);
        auto settings = config::Read();
        ASSERT_TRUE(settings) << settings.error().Text;
        EXPECT_EQ(settings->DataDir, want) << state;
        environment.Set("CARDBOT_DATA_DIR", "/srv/cards");
        settings = config::Read();
        ASSERT_TRUE(settings) << settings.error().Text;
        EXPECT_EQ(settings->DataDir, "/srv/cards") << state;
    }
}

TEST(Settings, ValuesThatRead) {
    testsupport::ScopedEnvironment environment(allVariables());
    environment.Set("CARDBOT_MODE", "release");
    environment.Set("CARDBOT_SCRYFALL_INTERVAL_MS", "0");
    environment.Set("REDIS_URL", "rediss://cache:p%40ss@redis.internal:6380/2");
    environment.Set("CARDBOT_VK_RATE", "1");
    environment.Set("CARDBOT_MAX_PENDING", "5");
    const auto settings = config::Read();
    ASSERT_TRUE(settings) << settings.error().Text;
    EXPECT_EQ(settings->Mode, platform::http::Mode::Release);
    EXPECT_EQ(settings->ScryfallInterval, 0ms);
    EXPECT_EQ(settings->Redis.Kind, platform::redis::Transport::Tls);
    EXPECT_EQ(settings->Redis.Host, "redis.internal");
    EXPECT_EQ(settings->Redis.Port, 6380);
    EXPECT_EQ(settings->Redis.User, "cache");
    EXPECT_EQ(settings->Redis.Password, "p@ss");
    EXPECT_EQ(settings->Redis.Database, 2u);
    // The pool's own settings stay the cache's.
    EXPECT_EQ(settings->Redis.ReadTimeout, platform::redis::Options{}.ReadTimeout);
    EXPECT_EQ(settings->VkRate, 1u);
    EXPECT_EQ(settings->MaxPending, 5u);
}

TEST(Settings, SharedPacingIsOnOrOff) {
    const std::pair<const char*, bool> values[] = {{"on", true}, {"off", false}, {"", false}};
    for (const auto& [value, shared] : values) {
        testsupport::ScopedEnvironment environment(allVariables());
        environment.Set("CARDBOT_SHARED_PACING", value);
        const auto settings = config::Read();
        ASSERT_TRUE(settings) << value << ": " << settings.error().Text;
        EXPECT_EQ(settings->SharedPacing, shared) << value;
    }
}

struct ReadCase {
    const char* Name;
    const char* Variable;
    const char* Value;
    std::function<bool(const config::Settings&)> Holds;
};

// The settings of Scryfall's pacing, the price sources and the name cache, as they read.
const ReadCase READ_CASES[] = {
    {"SearchInterval", "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS", "1000",
     [](const config::Settings& s) { return s.ScryfallSearchInterval == 1000ms; }},
    {"SearchIntervalZero", "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS", "0",
     [](const config::Settings& s) { return s.ScryfallSearchInterval == 0ms; }},
    {"PricesStore", "CARDBOT_PRICES", "store",
     [](const config::Settings& s) { return s.Prices == cardsinfo::PriceSources::Store; }},
    {"PricesScryfall", "CARDBOT_PRICES", "scryfall",
     [](const config::Settings& s) { return s.Prices == cardsinfo::PriceSources::Scryfall; }},
    {"PricesStoreThenScryfall", "CARDBOT_PRICES", "store,scryfall",
     [](const config::Settings& s) {
         return s.Prices == cardsinfo::PriceSources::StoreThenScryfall;
     }},
    {"NameCacheDay", "CARDBOT_NAME_CACHE_TTL", "86400",
     [](const config::Settings& s) { return s.NameCacheTtl == 86400s; }},
    {"NameCacheOff", "CARDBOT_NAME_CACHE_TTL", "0",
     [](const config::Settings& s) { return s.NameCacheTtl == 0s; }},
    {"NameCacheTenYears", "CARDBOT_NAME_CACHE_TTL", "315360000",
     [](const config::Settings& s) { return s.NameCacheTtl == 315360000s; }},
    {"LongPoll", "CARDBOT_VK_EVENTS", "longpoll",
     [](const config::Settings& s) { return s.Events == config::VkEvents::LongPoll; }},
    {"LongPollWaitShortest", "CARDBOT_LONGPOLL_WAIT", "1",
     [](const config::Settings& s) { return s.LongPollWait == 1s; }},
    {"CardIndexOn", "CARDBOT_CARD_INDEX", "on",
     [](const config::Settings& s) { return s.CardIndex; }},
    {"CardLanguagesTwo", "CARDBOT_CARD_LANGS", "ru,ja",
     [](const config::Settings& s) {
         return s.CardLanguages == std::vector<std::string>{"ru", "ja"};
     }},
    {"CardLanguagesNone", "CARDBOT_CARD_LANGS", "",
     [](const config::Settings& s) { return s.CardLanguages.empty(); }},
    {"CardIndexRefreshLeast", "CARDBOT_CARD_INDEX_REFRESH", "10m",
     [](const config::Settings& s) { return s.CardIndexRefresh == 600s; }},
    {"CardIndexRefreshWeek", "CARDBOT_CARD_INDEX_REFRESH", "7d",
     [](const config::Settings& s) { return s.CardIndexRefresh == 168h; }},
};

class Reads : public testing::TestWithParam<ReadCase> {};

TEST_P(Reads, IntoItsSetting) {
    testsupport::ScopedEnvironment environment(allVariables());
    environment.Set(GetParam().Variable, GetParam().Value);
    const auto settings = config::Read();
    ASSERT_TRUE(settings) << settings.error().Text;
    EXPECT_TRUE(GetParam().Holds(*settings));
}

INSTANTIATE_TEST_SUITE_P(All, Reads, testing::ValuesIn(READ_CASES), testsupport::CaseName());

// The reasons every refusal of one kind gives after the value.
constexpr std::string_view MILLISECONDS = "is not a whole number of milliseconds";
constexpr std::string_view NAME_CACHE_SECONDS =
    "is not a whole number of seconds from 0 to 315360000";
constexpr std::string_view VK_RATE =
    "is not a whole number of messages a second from 1 to 1000000000";
constexpr std::string_view POSITIVE = "is not a positive whole number";
constexpr std::string_view LANGUAGES =
    "is not a list of Scryfall's language codes separated by commas (es, fr, de, it, pt, ja, ko, "
    "ru, zhs, zht, he, la, grc, ar, sa, ph), nor empty";
constexpr std::string_view REFRESH =
    "is not a length of time from 10m to 7d with its unit (s, m, h or d)";
constexpr std::string_view LISTEN_FORM =
    "is not [host]:port (a numeric IPv4 address, an IPv6 address in brackets, or nothing for every "
    "address, then a port from 1 to 65535)";

const std::string LISTEN_OR_OFF = std::string(LISTEN_FORM) + ", nor off";
constexpr std::string_view LONGPOLL_WAIT = "is not a whole number of seconds from 1 to 25";

// "<variable>: "<value as shown>" <why>": the line main writes after "cardbot: ".
std::string line(std::string_view variable, std::string_view shown, std::string_view why) {
    return std::string(variable) + ": \"" + std::string(shown) + "\" " + std::string(why);
}

struct RefusedCase {
    const char* Name;
    const char* Variable;
    const char* Value;
    std::string Refusal;  // the whole text, exactly
};
using testsupport::PrintTo;

// Every reason a setting is refused for, and the values near each boundary.
const RefusedCase REFUSED_CASES[] = {
    {"ModeInAnotherCase", "CARDBOT_MODE", "Release",
     line("CARDBOT_MODE", "Release", "is not debug, release or test")},
    {"ModeUnknown", "CARDBOT_MODE", "verbose",
     line("CARDBOT_MODE", "verbose", "is not debug, release or test")},
    // A value cannot write a terminal escape or a line of its own into the refusal.
    {"ModeWithControlByte", "CARDBOT_MODE", "de\x1b[2Jbug\nx",
     line("CARDBOT_MODE", "de\\x1b[2Jbug\\x0ax", "is not debug, release or test")},
    {"IntervalNegative", "CARDBOT_SCRYFALL_INTERVAL_MS", "-5",
     line("CARDBOT_SCRYFALL_INTERVAL_MS", "-5", MILLISECONDS)},
    {"IntervalWithUnit", "CARDBOT_SCRYFALL_INTERVAL_MS", "100ms",
     line("CARDBOT_SCRYFALL_INTERVAL_MS", "100ms", MILLISECONDS)},
    {"IntervalBlank", "CARDBOT_SCRYFALL_INTERVAL_MS", " 100",
     line("CARDBOT_SCRYFALL_INTERVAL_MS", " 100", MILLISECONDS)},
    {"IntervalOverflow", "CARDBOT_SCRYFALL_INTERVAL_MS", "9223372036854775808",
     line("CARDBOT_SCRYFALL_INTERVAL_MS", "9223372036854775808", MILLISECONDS)},
    {"SearchIntervalWord", "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS", "fast",
     line("CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS", "fast", MILLISECONDS)},
    {"SearchIntervalFraction", "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS", "0.5",
     line("CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS", "0.5", MILLISECONDS)},
    {"SearchIntervalNegative", "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS", "-500",
     line("CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS", "-500", MILLISECONDS)},
    {"PricesUnknown", "CARDBOT_PRICES", "tcgplayer",
     line("CARDBOT_PRICES", "tcgplayer", "is not store, scryfall or store,scryfall")},
    {"PricesInAnotherCase", "CARDBOT_PRICES", "Scryfall",
     line("CARDBOT_PRICES", "Scryfall", "is not store, scryfall or store,scryfall")},
    {"PricesOtherOrder", "CARDBOT_PRICES", "scryfall,store",
     line("CARDBOT_PRICES", "scryfall,store", "is not store, scryfall or store,scryfall")},
    {"PricesWithABlank", "CARDBOT_PRICES", "store, scryfall",
     line("CARDBOT_PRICES", "store, scryfall", "is not store, scryfall or store,scryfall")},
    {"PricesTwice", "CARDBOT_PRICES", "store,store",
     line("CARDBOT_PRICES", "store,store", "is not store, scryfall or store,scryfall")},
    {"PricesTrailingComma", "CARDBOT_PRICES", "store,",
     line("CARDBOT_PRICES", "store,", "is not store, scryfall or store,scryfall")},
    {"NameCacheWithUnit", "CARDBOT_NAME_CACHE_TTL", "1d",
     line("CARDBOT_NAME_CACHE_TTL", "1d", NAME_CACHE_SECONDS)},
    {"NameCacheNegative", "CARDBOT_NAME_CACHE_TTL", "-1",
     line("CARDBOT_NAME_CACHE_TTL", "-1", NAME_CACHE_SECONDS)},
    {"NameCacheBeyondTenYears", "CARDBOT_NAME_CACHE_TTL", "315360001",
     line("CARDBOT_NAME_CACHE_TTL", "315360001", NAME_CACHE_SECONDS)},
    {"NameCacheOverflow", "CARDBOT_NAME_CACHE_TTL", "99999999999999999999999",
     line("CARDBOT_NAME_CACHE_TTL", "99999999999999999999999", NAME_CACHE_SECONDS)},
    {"VkRateZero", "CARDBOT_VK_RATE", "0", line("CARDBOT_VK_RATE", "0", VK_RATE)},
    {"VkRateFraction", "CARDBOT_VK_RATE", "2.5", line("CARDBOT_VK_RATE", "2.5", VK_RATE)},
    {"VkRateSigned", "CARDBOT_VK_RATE", "+20", line("CARDBOT_VK_RATE", "+20", VK_RATE)},
    {"VkRateAboveOnePerNanosecond", "CARDBOT_VK_RATE", "1000000001",
     line("CARDBOT_VK_RATE", "1000000001", VK_RATE)},
    {"MaxPendingZero", "CARDBOT_MAX_PENDING", "0", line("CARDBOT_MAX_PENDING", "0", POSITIVE)},
    {"MaxPendingNegative", "CARDBOT_MAX_PENDING", "-5",
     line("CARDBOT_MAX_PENDING", "-5", POSITIVE)},
    {"MaxPendingWithUnit", "CARDBOT_MAX_PENDING", "50k",
     line("CARDBOT_MAX_PENDING", "50k", POSITIVE)},
    // REDIS_URL shows its scheme alone: the reason names the part that is wrong.
    {"RedisUrlPort", "REDIS_URL", "redis://cache:hunter2@h:0/1",
     line("REDIS_URL", "redis://****", "has a port that is not 1 to 65535")},
    {"RedisUrlPasswordWithoutAt", "REDIS_URL", "redis://:S3cr3tPW",
     line("REDIS_URL", "redis://****", "has no host")},
    {"RedisUrlWithControlByte", "REDIS_URL", "redis://h\x1b[2J",
     line("REDIS_URL", "redis://****",
          "has a space, a control byte or a non-ASCII byte: percent-encode it")},
    {"RedisUrlScheme", "REDIS_URL", "http://h",
     line("REDIS_URL", "http://****", "has a scheme other than redis://, rediss:// or unix://")},
    {"RedisUrlNoScheme", "REDIS_URL", "localhost:6379",
     line("REDIS_URL", "****", "is not a URL; it starts with redis://, rediss:// or unix://")},
    {"SharedPacingInAnotherCase", "CARDBOT_SHARED_PACING", "On",
     line("CARDBOT_SHARED_PACING", "On", "is not on or off")},
    {"SharedPacingAsANumber", "CARDBOT_SHARED_PACING", "1",
     line("CARDBOT_SHARED_PACING", "1", "is not on or off")},
    {"SharedPacingWithBlank", "CARDBOT_SHARED_PACING", "on ",
     line("CARDBOT_SHARED_PACING", "on ", "is not on or off")},
    {"ListenPortOnly", "CARDBOT_LISTEN", "8080", line("CARDBOT_LISTEN", "8080", LISTEN_OR_OFF)},
    {"ListenNoPort", "CARDBOT_LISTEN",
     "127.0.0.1:", line("CARDBOT_LISTEN", "127.0.0.1:", LISTEN_OR_OFF)},
    {"ListenPortZero", "CARDBOT_LISTEN", ":0", line("CARDBOT_LISTEN", ":0", LISTEN_OR_OFF)},
    {"ListenPortTooLarge", "CARDBOT_LISTEN", ":65536",
     line("CARDBOT_LISTEN", ":65536", LISTEN_OR_OFF)},
    {"ListenPortSigned", "CARDBOT_LISTEN", ":+80", line("CARDBOT_LISTEN", ":+80", LISTEN_OR_OFF)},
    {"ListenPortWithBlank", "CARDBOT_LISTEN", ": 80",
     line("CARDBOT_LISTEN", ": 80", LISTEN_OR_OFF)},
    {"ListenHostName", "CARDBOT_LISTEN", "localhost:8080",
     line("CARDBOT_LISTEN", "localhost:8080", LISTEN_OR_OFF)},
    {"ListenShortIpv4", "CARDBOT_LISTEN", "127.1:8080",
     line("CARDBOT_LISTEN", "127.1:8080", LISTEN_OR_OFF)},
    {"ListenIpv6WithoutBrackets", "CARDBOT_LISTEN", "::1:8080",
     line("CARDBOT_LISTEN", "::1:8080", LISTEN_OR_OFF)},
    {"ListenIpv4InBrackets", "CARDBOT_LISTEN", "[127.0.0.1]:8080",
     line("CARDBOT_LISTEN", "[127.0.0.1]:8080", LISTEN_OR_OFF)},
    {"ListenEmptyBrackets", "CARDBOT_LISTEN", "[]:8080",
     line("CARDBOT_LISTEN", "[]:8080", LISTEN_OR_OFF)},
    // The callback listener is what VK's callbacks come to: off only when the bot reads the
    // events itself.
    {"ListenOffForCallbacks", "CARDBOT_LISTEN", "off",
     line("CARDBOT_LISTEN", "off",
          "is only for CARDBOT_VK_EVENTS=longpoll: VK's callbacks need the listener")},
    {"VkEventsUnknown", "CARDBOT_VK_EVENTS", "webhook",
     line("CARDBOT_VK_EVENTS", "webhook", "is not callback or longpoll")},
    {"VkEventsSpelledApart", "CARDBOT_VK_EVENTS", "long_poll",
     line("CARDBOT_VK_EVENTS", "long_poll", "is not callback or longpoll")},
    {"LongPollWaitZero", "CARDBOT_LONGPOLL_WAIT", "0",
     line("CARDBOT_LONGPOLL_WAIT", "0", LONGPOLL_WAIT)},
    // VK takes up to 90, but a wait beyond 25 s meets the proxies' 30 s and the client's bound.
    {"LongPollWaitBeyondAdvice", "CARDBOT_LONGPOLL_WAIT", "26",
     line("CARDBOT_LONGPOLL_WAIT", "26", LONGPOLL_WAIT)},
    {"LongPollWaitWithUnit", "CARDBOT_LONGPOLL_WAIT", "25s",
     line("CARDBOT_LONGPOLL_WAIT", "25s", LONGPOLL_WAIT)},
    {"AdminOffInCapitals", "CARDBOT_ADMIN_LISTEN", "OFF",
     line("CARDBOT_ADMIN_LISTEN", "OFF", std::string(LISTEN_FORM) + ", nor off")},
    {"AdminBadAddress", "CARDBOT_ADMIN_LISTEN", "127.0.0.1:http",
     line("CARDBOT_ADMIN_LISTEN", "127.0.0.1:http", std::string(LISTEN_FORM) + ", nor off")},
    {"CardIndexAsANumber", "CARDBOT_CARD_INDEX", "1",
     line("CARDBOT_CARD_INDEX", "1", "is not on or off")},
    // English names are the index's own; the codes are Scryfall's, in its letter case.
    {"CardLanguagesEnglish", "CARDBOT_CARD_LANGS", "en",
     line("CARDBOT_CARD_LANGS", "en", LANGUAGES)},
    {"CardLanguagesCapitals", "CARDBOT_CARD_LANGS", "RU",
     line("CARDBOT_CARD_LANGS", "RU", LANGUAGES)},
    {"CardLanguagesBlank", "CARDBOT_CARD_LANGS", "ru, ja",
     line("CARDBOT_CARD_LANGS", "ru, ja", LANGUAGES)},
    {"CardLanguagesLocale", "CARDBOT_CARD_LANGS", "ru_RU",
     line("CARDBOT_CARD_LANGS", "ru_RU", LANGUAGES)},
    {"CardIndexRefreshWithoutUnit", "CARDBOT_CARD_INDEX_REFRESH", "43200",
     line("CARDBOT_CARD_INDEX_REFRESH", "43200", REFRESH)},
    {"CardIndexRefreshTooOften", "CARDBOT_CARD_INDEX_REFRESH", "9m",
     line("CARDBOT_CARD_INDEX_REFRESH", "9m", REFRESH)},
    {"CardIndexRefreshOverAWeek", "CARDBOT_CARD_INDEX_REFRESH", "8d",
     line("CARDBOT_CARD_INDEX_REFRESH", "8d", REFRESH)},
    {"DataDirRelative", "CARDBOT_DATA_DIR", "data",
     line("CARDBOT_DATA_DIR", "data", "is not an absolute path")},
    // Never on the public port (:80 by default, every address).
    {"AdminOnThePublicPort", "CARDBOT_ADMIN_LISTEN", "127.0.0.1:80",
     line("CARDBOT_ADMIN_LISTEN", "127.0.0.1:80",
          "is on the callback port (:80): the admin listener is never on the public port")},
};

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, WithTheVariableTheValueAndWhy) {
    testsupport::ScopedEnvironment environment(allVariables());
    environment.Set(GetParam().Variable, GetParam().Value);
    EXPECT_EQ(refusal(), GetParam().Refusal);
}

INSTANTIATE_TEST_SUITE_P(All, Refused, testing::ValuesIn(REFUSED_CASES), testsupport::CaseName());

// Wherever a malformed URL breaks, the refusal that main prints keeps the password out.
TEST(Settings, RedisUrlRefusalNeverShowsThePassword) {
    const char* const urls[] = {
        "redis://:hunter2@h:0",
        "redis://u:hunter2@h/x",
        "redis://hunter2@h",
        "redis://:hunter2@h#frag",
        "redis://:hunter2/x@h",
        "rediss://:hunter2%zz@h",
        "unix://:hunter2@host/s.sock",
        "http://:hunter2@h",
        ":hunter2@h",
        "redis://:hunter2@h?db=1",
        "redis://:hunter2\x01@h",
        "redis://:hun@ter2@h:0",
        // No "@": the password reads as a port, or as a host and port, and the path may hold
        // what follows an unescaped "/" or "#" in it.
        "redis://:hunter2",
        "rediss://u:hunter2",
        "redis://:hun/ter2",
        "redis://u:hun#ter2",
        "unix://:hunter2",
        "redis://:hunter2/0",
    };
    for (const char* url : urls) {
        testsupport::ScopedEnvironment environment(allVariables());
        environment.Set("REDIS_URL", url);
        const std::string text = refusal();
        EXPECT_EQ(text.rfind("REDIS_URL: ", 0), 0u) << url << ": " << text;
        EXPECT_EQ(text.find("ter2"), std::string::npos) << text;
    }
}

// The addresses CARDBOT_LISTEN and CARDBOT_ADMIN_LISTEN read, with the other one left unset.
struct ListenCase {
    const char* Name;
    const char* Value;
    platform::http::ListenAddress Want;
};

const ListenCase LISTEN_CASES[] = {
    {"EveryAddress", ":8080", {"", 8080}},          {"Ipv4", "127.0.0.1:8080", {"127.0.0.1", 8080}},
    {"Ipv4Any", "0.0.0.0:8081", {"0.0.0.0", 8081}}, {"Ipv6", "[::1]:8080", {"::1", 8080}},
    {"Ipv6Any", "[::]:8082", {"::", 8082}},         {"HighestPort", ":65535", {"", 65535}},
};

class Listen : public testing::TestWithParam<ListenCase> {};

TEST_P(Listen, ReadsForEitherListener) {
    testsupport::ScopedEnvironment environment(allVariables());
    // The other listener is put out of the way of the address under test.
    environment.Set("CARDBOT_LISTEN", GetParam().Value);
    environment.Set("CARDBOT_ADMIN_LISTEN", "off");
    auto settings = config::Read();
    ASSERT_TRUE(settings) << settings.error().Text;
    EXPECT_EQ(settings->Listen, GetParam().Want);

    environment.Set("CARDBOT_LISTEN", ":9998");
    environment.Set("CARDBOT_ADMIN_LISTEN", GetParam().Value);
    settings = config::Read();
    ASSERT_TRUE(settings) << settings.error().Text;
    EXPECT_EQ(settings->AdminListen, GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, Listen, testing::ValuesIn(LISTEN_CASES), testsupport::CaseName());

// With Long Poll the callback listener may go, and the admin listener then has every port.
TEST(Settings, LongPollNeedsNoCallbackListener) {
    testsupport::ScopedEnvironment environment(allVariables());
    environment.Set("CARDBOT_VK_EVENTS", "longpoll");
    environment.Set("CARDBOT_LISTEN", "off");
    environment.Set("CARDBOT_ADMIN_LISTEN", "127.0.0.1:80");
    const auto settings = config::Read();
    ASSERT_TRUE(settings) << settings.error().Text;
    EXPECT_EQ(settings->Events, config::VkEvents::LongPoll);
    EXPECT_FALSE(settings->Listen);
    EXPECT_EQ(settings->AdminListen, (platform::http::ListenAddress{"127.0.0.1", 80}));
}

TEST(Settings, AdminListenerOffAndBesideAMovedPublicPort) {
    testsupport::ScopedEnvironment environment(allVariables());
    environment.Set("CARDBOT_ADMIN_LISTEN", "off");
    auto settings = config::Read();
    ASSERT_TRUE(settings) << settings.error().Text;
    EXPECT_FALSE(settings->AdminListen);

    // The public port moved: the admin listener may take port 80 on one address.
    environment.Set("CARDBOT_LISTEN", ":8080");
    environment.Set("CARDBOT_ADMIN_LISTEN", "127.0.0.1:80");
    settings = config::Read();
    ASSERT_TRUE(settings) << settings.error().Text;
    EXPECT_EQ(settings->AdminListen, (platform::http::ListenAddress{"127.0.0.1", 80}));

    // Two different addresses may share a port; one address may not.
    environment.Set("CARDBOT_LISTEN", "127.0.0.1:8080");
    environment.Set("CARDBOT_ADMIN_LISTEN", "[::1]:8080");
    EXPECT_EQ(refusal(), "");
    environment.Set("CARDBOT_ADMIN_LISTEN", "127.0.0.1:8080");
    EXPECT_NE(refusal().find("never on the public port"), std::string::npos);
}

}  // namespace
