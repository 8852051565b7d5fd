#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/environment.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> allVariables() {
    std::vector<std::string> names;
    for (const auto& variable : config::Variables()) names.emplace_back(variable.Name);
    return names;
}

TEST(Settings, NothingSetGivesTheDefaults) {
    testsupport::ScopedEnvironment environment(allVariables());
    std::string error;
    const auto settings = config::Read(error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->Mode, platform::http::Mode::Debug);
    EXPECT_EQ(settings->ScryfallInterval, 100ms);
    // Today's address, nothing sent before the first command.
    EXPECT_EQ(settings->Redis.Kind, platform::redis::Transport::Tcp);
    EXPECT_EQ(settings->Redis.Host, "localhost");
    EXPECT_EQ(settings->Redis.Port, 6379);
    EXPECT_EQ(settings->Redis.Password, "");
    EXPECT_EQ(settings->Redis.Database, 0u);
    EXPECT_EQ(settings->VkRate, 20u);
    EXPECT_EQ(settings->MaxPending, 50'000u);
}

TEST(Settings, ValuesThatRead) {
    testsupport::ScopedEnvironment environment(allVariables());
    environment.Set("CARDBOT_MODE", "release");
    environment.Set("CARDBOT_SCRYFALL_INTERVAL_MS", "0");
    environment.Set("REDIS_URL", "rediss://cache:p%40ss@redis.internal:6380/2");
    environment.Set("CARDBOT_VK_RATE", "1");
    environment.Set("CARDBOT_MAX_PENDING", "5");
    std::string error;
    const auto settings = config::Read(error);
    ASSERT_TRUE(settings) << error;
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

struct RefusedCase {
    const char* Name;
    const char* Variable;
    const char* Value;
    const char* Shown;  // how the error shows the value
};
using testsupport::PrintTo;

const RefusedCase REFUSED_CASES[] = {
    {"ModeInAnotherCase", "CARDBOT_MODE", "Release", "\"Release\""},
    {"ModeUnknown", "CARDBOT_MODE", "verbose", "\"verbose\""},
    {"ModeWithControlByte", "CARDBOT_MODE", "de\x1b[2Jbug", "\"de\\x1b[2Jbug\""},
    {"IntervalNegative", "CARDBOT_SCRYFALL_INTERVAL_MS", "-5", "\"-5\""},
    {"IntervalWithUnit", "CARDBOT_SCRYFALL_INTERVAL_MS", "100ms", "\"100ms\""},
    {"IntervalBlank", "CARDBOT_SCRYFALL_INTERVAL_MS", " 100", "\" 100\""},
    {"VkRateZero", "CARDBOT_VK_RATE", "0", "\"0\""},
    {"VkRateFraction", "CARDBOT_VK_RATE", "2.5", "\"2.5\""},
    {"VkRateSigned", "CARDBOT_VK_RATE", "+20", "\"+20\""},
    {"VkRateAboveOnePerNanosecond", "CARDBOT_VK_RATE", "1000000001", "\"1000000001\""},
    {"MaxPendingZero", "CARDBOT_MAX_PENDING", "0", "\"0\""},
    {"MaxPendingNegative", "CARDBOT_MAX_PENDING", "-5", "\"-5\""},
    {"MaxPendingWithUnit", "CARDBOT_MAX_PENDING", "50k", "\"50k\""},
    {"RedisUrlPasswordMasked", "REDIS_URL", "redis://cache:hunter2@h:0",
     "\"redis://cache:****@h:0\""},
    {"RedisUrlWithControlByte", "REDIS_URL", "redis://h\x1b[2J", "\"redis://h\\x1b[2J\""},
};

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, NamesTheVariableAndTheValue) {
    testsupport::ScopedEnvironment environment(allVariables());
    environment.Set(GetParam().Variable, GetParam().Value);
    std::string error;
    EXPECT_FALSE(config::Read(error));
    EXPECT_EQ(error.rfind(std::string(GetParam().Variable) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().Shown), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(All, Refused, testing::ValuesIn(REFUSED_CASES), testsupport::CaseName());

// Wherever a malformed URL breaks, the refusal that main prints keeps the password out.
TEST(Settings, RedisUrlRefusalNeverShowsThePassword) {
    const char* const urls[] = {
        "redis://:hunter2@h:0",        "redis://u:hunter2@h/x",  "redis://hunter2@h",
        "redis://:hunter2@h#frag",     "redis://:hunter2/x@h",   "rediss://:hunter2%zz@h",
        "unix://:hunter2@host/s.sock", "http://:hunter2@h",      ":hunter2@h",
        "redis://:hunter2@h?db=1",     "redis://:hunter2\x01@h", "redis://:hun@ter2@h:0",
    };
    for (const char* url : urls) {
        testsupport::ScopedEnvironment environment(allVariables());
        environment.Set("REDIS_URL", url);
        std::string error;
        EXPECT_FALSE(config::Read(error)) << url;
        EXPECT_EQ(error.rfind("REDIS_URL: ", 0), 0u) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        EXPECT_EQ(error.find("ter2"), std::string::npos) << error;
    }
}

}  // namespace
