// The binary's arguments, which only ask about it: what each gets is the unit test of
// config::AnswerArguments; this holds main to answering them before it starts anything. No
// network is needed: an answer to an argument never starts the server.
#include <gtest/gtest.h>

#include "config/command_line.hpp"
#include "e2e/process.hpp"
#include "support/loopback_http.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Arguments, HelpPrintsTheUsageAndExits) {
    testsupport::Capture out;
    testsupport::Capture err;
    testsupport::Process bot(CARDBOT_BINARY, {"--help"}, {}, out.Fd(), err.Fd());
    EXPECT_TRUE(testsupport::ExitedWith(bot.Wait(15s), 0)) << err.Text();
    EXPECT_EQ(out.Text(), config::Usage());
    EXPECT_EQ(err.Text(), "");
}

}  // namespace
