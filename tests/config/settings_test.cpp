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
}

TEST(Settings, ValuesThatRead) {
    testsupport::ScopedEnvironment environment(allVariables());
    environment.Set("CARDBOT_MODE", "release");
    environment.Set("CARDBOT_SCRYFALL_INTERVAL_MS", "0");
    std::string error;
    const auto settings = config::Read(error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->Mode, platform::http::Mode::Release);
    EXPECT_EQ(settings->ScryfallInterval, 0ms);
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

}  // namespace
