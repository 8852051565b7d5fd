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
    EXPECT_EQ(settings->Listen, (platform::http::ListenAddress{"", 80}));
    EXPECT_EQ(settings->AdminListen, (platform::http::ListenAddress{"127.0.0.1", 9180}));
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
    {"ListenPortOnly", "CARDBOT_LISTEN", "8080", "\"8080\""},
    {"ListenNoPort", "CARDBOT_LISTEN", "127.0.0.1:", "\"127.0.0.1:\""},
    {"ListenPortZero", "CARDBOT_LISTEN", ":0", "\":0\""},
    {"ListenPortTooLarge", "CARDBOT_LISTEN", ":65536", "\":65536\""},
    {"ListenPortSigned", "CARDBOT_LISTEN", ":+80", "\":+80\""},
    {"ListenPortWithBlank", "CARDBOT_LISTEN", ": 80", "\": 80\""},
    {"ListenHostName", "CARDBOT_LISTEN", "localhost:8080", "\"localhost:8080\""},
    {"ListenShortIpv4", "CARDBOT_LISTEN", "127.1:8080", "\"127.1:8080\""},
    {"ListenIpv6WithoutBrackets", "CARDBOT_LISTEN", "::1:8080", "\"::1:8080\""},
    {"ListenIpv4InBrackets", "CARDBOT_LISTEN", "[127.0.0.1]:8080", "\"[127.0.0.1]:8080\""},
    {"ListenEmptyBrackets", "CARDBOT_LISTEN", "[]:8080", "\"[]:8080\""},
    {"ListenOff", "CARDBOT_LISTEN", "off", "\"off\""},
    {"AdminOffInCapitals", "CARDBOT_ADMIN_LISTEN", "OFF", "\"OFF\""},
    {"AdminBadAddress", "CARDBOT_ADMIN_LISTEN", "127.0.0.1:http", "\"127.0.0.1:http\""},
    // Never on the public port (:80 by default, every address).
    {"AdminOnThePublicPort", "CARDBOT_ADMIN_LISTEN", "127.0.0.1:80", "\"127.0.0.1:80\""},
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
    std::string error;
    // The other listener is put out of the way of the address under test.
    environment.Set("CARDBOT_LISTEN", GetParam().Value);
    environment.Set("CARDBOT_ADMIN_LISTEN", "off");
    auto settings = config::Read(error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->Listen, GetParam().Want);

    environment.Set("CARDBOT_LISTEN", ":9998");
    environment.Set("CARDBOT_ADMIN_LISTEN", GetParam().Value);
    settings = config::Read(error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->AdminListen, GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, Listen, testing::ValuesIn(LISTEN_CASES), testsupport::CaseName());

TEST(Settings, AdminListenerOffAndBesideAMovedPublicPort) {
    testsupport::ScopedEnvironment environment(allVariables());
    environment.Set("CARDBOT_ADMIN_LISTEN", "off");
    std::string error;
    auto settings = config::Read(error);
    ASSERT_TRUE(settings) << error;
    EXPECT_FALSE(settings->AdminListen);

    // The public port moved: the admin listener may take port 80 on one address.
    environment.Set("CARDBOT_LISTEN", ":8080");
    environment.Set("CARDBOT_ADMIN_LISTEN", "127.0.0.1:80");
    settings = config::Read(error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->AdminListen, (platform::http::ListenAddress{"127.0.0.1", 80}));

    // Two different addresses may share a port; one address may not.
    environment.Set("CARDBOT_LISTEN", "127.0.0.1:8080");
    environment.Set("CARDBOT_ADMIN_LISTEN", "[::1]:8080");
    EXPECT_TRUE(config::Read(error)) << error;
    environment.Set("CARDBOT_ADMIN_LISTEN", "127.0.0.1:8080");
    EXPECT_FALSE(config::Read(error));
    EXPECT_NE(error.find("never on the public port"), std::string::npos) << error;
}

}  // namespace
