// The shipped binary with a setting it does not read: it stops at start, before it listens or
// reaches anything, with exit status 2 and its one line on standard error. Which values are
// refused, and each line, is the settings' unit test; this holds main to printing it.
#include <gtest/gtest.h>

#include <string>

#include "e2e/process.hpp"
#include "support/loopback_http.hpp"

namespace {

using namespace std::chrono_literals;

// A REDIS_URL without "@", whose password the parser can only read as a port: the line names
// the part that is wrong and shows nothing after the scheme.
TEST(RefusedSetting, ExitsWithStatus2AndItsLine) {
    testsupport::Capture out;
    testsupport::Capture err;
    testsupport::Process bot(CARDBOT_BINARY, {}, {"REDIS_URL=redis://:S3cr3tPW"}, out.Fd(),
                             err.Fd());
    EXPECT_TRUE(testsupport::ExitedWith(bot.Wait(15s), 2)) << err.Text();
    EXPECT_EQ(err.Text(), "cardbot: REDIS_URL: \"redis://****\" has no host\n");
    EXPECT_EQ(out.Text(), "");
}

}  // namespace
