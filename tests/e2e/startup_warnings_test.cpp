// What the shipped binary says at start about its four VK_* variables: in every mode a line for
// each that is missing or malformed, naming it and never a credential's value; it serves all the
// same, and its readiness names each value without which it cannot do its work.
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/namespace.hpp"
#include "e2e/process.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr std::uint16_t ADMIN_PORT = 9180;

TEST(StartupWarnings, DebugModeNamesWhatIsMissingAndServes) {
    SKIP_WITHOUT_PRIVATE_NETWORK();
    testsupport::Capture err;
    testsupport::Process bot(CARDBOT_BINARY, {},
                             {"VK_SECRET_KEY=e2e-secret", "VK_GROUP_ID=42 ", "VK_TOKEN="}, -1,
                             err.Fd());
    ASSERT_TRUE(testsupport::WaitForListener(80, bot)) << err.Text();
    testsupport::Connection c(80);
    c.Send(testsupport::Request("POST", "/callback/message",
                                R"({"type":"confirmation","secret":"e2e-secret"})"));
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200u);  // GROUPID reads as 0, and so does the event's absent id

    const std::string text = err.Text();
    EXPECT_THAT(text, HasSubstr("cardbot: warning: VK_TOKEN is unset or empty"));
    EXPECT_THAT(text, HasSubstr("cardbot: warning: VK_GROUP_ID \"42 \" is not a decimal number"));
    EXPECT_THAT(text, HasSubstr("cardbot: warning: VK_CONFIRMATION_STRING is unset or empty"));
    EXPECT_THAT(text, Not(HasSubstr("VK_SECRET_KEY")));
    EXPECT_THAT(text, Not(HasSubstr("e2e-secret")));
    bot.Signal(SIGTERM);
    EXPECT_TRUE(testsupport::ExitedWith(bot.Wait(15s), 0)) << err.Text();
}

struct ReleaseCase {
    const char* Name;
    std::vector<std::string> Values;    // the VK_* variables set; the others are unset
    std::vector<std::string> Warnings;  // what each warning line starts with, after "warning: "
    const char* Readiness;              // the answer of /readyz, status and body
};

const std::string TOKEN = "VK_TOKEN=e2e-t0ken-5d1f";
const std::string SECRET = "VK_SECRET_KEY=e2e-s3cret-9a7c";
const std::string GROUP = "VK_GROUP_ID=4242";
const std::string CONFIRMATION = "VK_CONFIRMATION_STRING=e2e-confirm";

const ReleaseCase RELEASE_CASES[] = {
    {"AllSet", {TOKEN, SECRET, GROUP, CONFIRMATION}, {}, "200 ok"},
    {"TokenEmpty",
     {"VK_TOKEN=", SECRET, GROUP, CONFIRMATION},
     {"VK_TOKEN is unset or empty"},
     "503 vk: VK_TOKEN is unset or empty"},
    {"GroupIdAsVkWritesIt",
     {TOKEN, SECRET, "VK_GROUP_ID=club4242", CONFIRMATION},
     {"VK_GROUP_ID \"club4242\" is not a decimal number"},
     "503 vk: VK_GROUP_ID \"club4242\" is not a decimal number"},
    {"ConfirmationUnset",
     {TOKEN, SECRET, GROUP},
     {"VK_CONFIRMATION_STRING is unset or empty"},
     "503 vk: VK_CONFIRMATION_STRING is unset or empty"},
    {"TokenWithALineFeed",
     {TOKEN + "\n", SECRET, GROUP, CONFIRMATION},
     {"VK_TOKEN holds a blank or a control character"},
     "503 vk: VK_TOKEN holds a blank or a control character"},
    // An open endpoint works: a risk, warned about, not a reason to take the bot out.
    {"SecretUnset", {TOKEN, GROUP, CONFIRMATION}, {"VK_SECRET_KEY is unset or empty"}, "200 ok"},
    {"AllUnset",
     {},
     {"VK_TOKEN is unset or empty", "VK_SECRET_KEY is unset or empty",
      "VK_GROUP_ID is unset or empty", "VK_CONFIRMATION_STRING is unset or empty"},
     "503 vk: VK_TOKEN is unset or empty; VK_GROUP_ID is unset or empty; VK_CONFIRMATION_STRING "
     "is unset or empty"},
};

using testsupport::PrintTo;

class ReleaseMode : public testing::TestWithParam<ReleaseCase> {};

// Release mode writes no start-up chatter, yet each of these warnings: the values are what an
// operator's first day trips on. Redis answers, so the VK values alone decide readiness.
TEST_P(ReleaseMode, WarnsAboutEachValueAndIsReadyOnlyWithThoseItNeeds) {
    SKIP_WITHOUT_PRIVATE_NETWORK();
    const ReleaseCase& row = GetParam();
    const testsupport::RedisServer redis(6379);
    std::vector<std::string> environment = row.Values;
    environment.push_back("CARDBOT_MODE=release");
    testsupport::Capture err;
    testsupport::Process bot(CARDBOT_BINARY, {}, environment, -1, err.Fd());
    ASSERT_TRUE(testsupport::WaitForListener(80, bot)) << err.Text();

    std::string readiness;
    const auto answered = [&] {
        const auto reply = testsupport::Get(ADMIN_PORT, "/readyz");
        readiness = reply ? std::to_string(reply->Status) + " " + reply->Body : "no answer";
        return readiness == row.Readiness;
    };
    // The probe's first PONG comes within a second of the start.
    EXPECT_TRUE(testsupport::Eventually(answered, 10s)) << readiness;
    const auto health = testsupport::Get(ADMIN_PORT, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Status, 200u);

    bot.Signal(SIGTERM);
    EXPECT_TRUE(testsupport::ExitedWith(bot.Wait(15s), 0)) << err.Text();
    std::vector<std::string> warnings;
    for (const std::string& line : err.Lines()) {
        const std::string mark = "cardbot: warning: ";
        if (line.starts_with(mark)) warnings.push_back(line.substr(mark.size()));
        EXPECT_THAT(line, Not(HasSubstr("e2e-t0ken"))) << line;
        EXPECT_THAT(line, Not(HasSubstr("e2e-s3cret"))) << line;
    }
    ASSERT_EQ(warnings.size(), row.Warnings.size()) << err.Text();
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_TRUE(warnings[i].starts_with(row.Warnings[i] + ": ")) << warnings[i];
    }
    // Beside the warnings, the start and the stop line alone.
    EXPECT_EQ(err.Lines().size(), warnings.size() + 2) << err.Text();
}

INSTANTIATE_TEST_SUITE_P(All, ReleaseMode, testing::ValuesIn(RELEASE_CASES),
                         testsupport::CaseName());

}  // namespace
