// The start and stop lines as an operator reads them in the log.
#include "app/status_lines.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "support/named_case.hpp"

namespace {

using Kind = platform::http::StopCause::Kind;
using testsupport::PrintTo;

// Facts is filled by position: first the cause as kind, signal number and error code, then how
// many searches were left. Want is the bare sentence, with no program name before it and no line
// feed after it.
struct StopCase {
    const char* Name;
    app::StopFacts Facts;
    const char* Want;
};

// The count picks the ending: 0 says every search finished, 1 takes the singular "its reply
// unsent", and 3 takes the plural "their replies unsent". The signal number matters only to the
// Signal kind and the error code only to AcceptFailure, so the other rows leave them 0 or empty.
const StopCase STOP_CASES[] = {
    {"Signal",
     {{Kind::Signal, SIGTERM, {}}, 0},
     "stopped after SIGTERM: every accepted search finished"},
    {"InterruptLeavingOne",
     {{Kind::Signal, SIGINT, {}}, 1},
     "stopped after SIGINT: 1 search in flight abandoned, its reply unsent"},
    {"AcceptFailure",
     {{Kind::AcceptFailure, 0,
       boost::asio::error::make_error_code(boost::asio::error::no_descriptors)},
      3},
     "stopped after accepting failed (Too many open files): 3 searches in flight "
     "abandoned, their replies unsent"},
    {"Requested",
     {{Kind::Requested, 0, {}}, 0},
     "stopped after a stop request: every accepted search finished"},
};

class StopLine : public testing::TestWithParam<StopCase> {};

TEST_P(StopLine, SaysWhyAndWhatWasLeft) {
    EXPECT_EQ(app::StopLine(GetParam().Facts), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, StopLine, testing::ValuesIn(STOP_CASES), testsupport::CaseName());

TEST(StartLine, NamesWhatTheBotServesWith) {
    // Intake is not set here, so "intake callback" below comes from its default. The 40-digit
    // commit is cut to its first 12 digits, an empty host leaves just ":80", and the IPv6 address
    // gains brackets to keep its colons apart from the port's.
    app::StartFacts facts{.Version = "1.2.3",
                          .Commit = "0123456789abcdef0123456789abcdef01234567",
                          .Mode = platform::http::Mode::Release,
                          .Callback = platform::http::ListenAddress{"", 80},
                          .Admin = platform::http::ListenAddress{"::1", 9180},
                          .Prices = cardsinfo::PriceSources::StoreThenScryfall,
                          .Redis = "unix://:****@/run/redis.sock?db=2"};
    EXPECT_EQ(app::StartLine(facts),
              "serving 1.2.3 (commit 0123456789ab) in release mode: callback listener "
              ":80, admin listener [::1]:9180, intake callback, prices store,scryfall, redis "
              "unix://:****@/run/redis.sock?db=2");
    // A build from a tarball knows no commit; an admin listener may be off.
    facts.Commit = "";
    // An empty commit drops the whole parenthesis, while a missing listener is still named, as
    // "off".
    facts.Admin.reset();
    facts.Prices = cardsinfo::PriceSources::Scryfall;
    EXPECT_EQ(app::StartLine(facts),
              "serving 1.2.3 in release mode: callback listener :80, admin listener off, "
              "intake callback, prices scryfall, redis unix://:****@/run/redis.sock?db=2");
    // Long Poll needs no callback listener.
    facts.Callback.reset();
    // The intake word has its own field, so a Long Poll start sets it as well as resetting the
    // callback listener.
    facts.Intake = "longpoll";
    EXPECT_EQ(app::StartLine(facts),
              "serving 1.2.3 in release mode: callback listener off, admin listener off, "
              "intake longpoll, prices scryfall, redis unix://:****@/run/redis.sock?db=2");
}

}  // namespace
