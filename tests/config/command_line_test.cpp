#include "config/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "support/named_case.hpp"
#include "version.hpp"

namespace {

using testsupport::PrintTo;

struct ArgumentsCase {
    const char* Name;
    std::vector<std::string_view> Arguments;  // after the program's name
    int Status;
    bool ToStandardError;
    bool Usage;  // the text is the usage, else the version line
};

const ArgumentsCase ARGUMENTS_CASES[] = {
    {"Version", {"--version"}, 0, false, false},
    {"Help", {"--help"}, 0, false, true},
    // Anything else is a mistake, said on standard error with the usage: the bot never starts
    // with arguments it would ignore.
    {"UnknownOption", {"--verbose"}, 2, true, true},
    {"ShortHelp", {"-h"}, 2, true, true},
    {"TwoQuestions", {"--version", "--help"}, 2, true, true},
    {"HelpWithMore", {"--help", "serve"}, 2, true, true},
    {"AWord", {"serve"}, 2, true, true},
    {"AnEmptyArgument", {""}, 2, true, true},
};

class Arguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(Arguments, AreAnsweredInsteadOfStarting) {
    const auto answer = config::AnswerArguments(GetParam().Arguments);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, GetParam().Status);
    EXPECT_EQ(answer->ToStandardError, GetParam().ToStandardError);
    EXPECT_EQ(answer->Text,
              GetParam().Usage ? config::Usage() : "cardbot " + std::string(build::VERSION) + "\n");
}

INSTANTIATE_TEST_SUITE_P(All, Arguments, testing::ValuesIn(ARGUMENTS_CASES),
                         testsupport::CaseName());

TEST(Arguments, NoneStartTheBot) { EXPECT_FALSE(config::AnswerArguments({})); }

// The line of `name` in `usage`, without its line feed; "" when it has none of its own.
std::string lineOf(const std::string& usage, std::string_view name) {
    const std::string start = "\n  " + std::string(name) + " ";
    const auto at = usage.find(start);
    if (at == std::string::npos) return "";
    return usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
}

TEST(Usage, ListsEveryVariableWithItsHelpAndDefault) {
    const std::string usage = config::Usage();
    EXPECT_EQ(usage.rfind("usage: cardbot [--help | --version]\n", 0), 0u) << usage;
    for (const auto& variable : config::VkVariables()) {
        EXPECT_TRUE(lineOf(usage, variable.Name).ends_with(std::string(variable.Help)))
            << variable.Name << "\n"
            << usage;
    }
    for (const auto& setting : config::Table()) {
        std::string fallback(setting.Default);
        if (!setting.DefaultFrom.empty()) {
            fallback = "$" + std::string(setting.DefaultFrom) + " when set, else " + fallback;
        }
        const std::string tail = std::string(setting.Help) + " (default " + fallback + ")";
        EXPECT_TRUE(lineOf(usage, setting.Name).ends_with(tail)) << setting.Name << "\n" << usage;
    }
}

}  // namespace
