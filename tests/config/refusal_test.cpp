// The shipped binary with a setting it does not read: it stops at start, before it listens or
// reaches anything, with exit status 2 and one line naming the variable and the value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/process.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::PrintTo;

struct StopCase {
    const char* Name;
    std::string Setting;
    std::string Line;
};

const StopCase STOP_CASES[] = {
    {"PriceSource", "CARDBOT_PRICES=scryfall,store",
     "cardbot: CARDBOT_PRICES: \"scryfall,store\" is not store, scryfall or store,scryfall\n"},
    {"NameCacheTtl", "CARDBOT_NAME_CACHE_TTL=1d",
     "cardbot: CARDBOT_NAME_CACHE_TTL: \"1d\" is not a whole number of seconds from 0 to "
     "315360000\n"},
    {"SearchInterval", "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS=fast",
     "cardbot: CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS: \"fast\" is not a whole number of "
     "milliseconds\n"},
};

class Stops : public testing::TestWithParam<StopCase> {};

TEST_P(Stops, AtStartWithStatus2) {
    testsupport::Capture out;
    testsupport::Capture err;
    testsupport::Process bot(CARDBOT_BINARY, {}, {GetParam().Setting}, out.Fd(), err.Fd());
    EXPECT_TRUE(testsupport::ExitedWith(bot.Wait(15s), 2)) << err.Text();
    EXPECT_EQ(err.Text(), GetParam().Line);
    EXPECT_EQ(out.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(All, Stops, testing::ValuesIn(STOP_CASES), testsupport::CaseName());

}  // namespace
