// What the shipped binary says at start about its four VK_* variables: in debug mode a line for
// each that is missing or malformed, naming it and never a credential's value; and it serves
// all the same.
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/namespace.hpp"
#include "e2e/process.hpp"
#include "support/loopback_http.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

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

}  // namespace
