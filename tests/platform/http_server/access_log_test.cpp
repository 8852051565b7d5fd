/*
 * Pins down the text of a request-log line, the choice of the client address it shows, and the
 * decision to colour it. The format tests build an entry in memory and compare the returned
 * string, so they need no server or clock. The address cases are rows of one table run through a
 * single parameterised test. Only the colour test touches the system: it opens a pseudo-terminal
 * and a pipe and changes TERM.
 */
#include "platform/http_server/access_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::ClientAddress;
using platform::http::LogEntry;
using platform::http::RequestLog;

// The time stamp is fixed, so a whole line can be compared exactly.
std::string format(const LogEntry& entry, bool colour = false) {
    std::string out;
    RequestLog::Format(entry, "2026-12-22 05:20:11", colour, out);
    return out;
}

TEST(RequestLogFormat, FixedWidthFields) {
    // The duration is padded on the left to 9 characters, the client on the right to 15 and the
    // method to 7. An empty query leaves no "?" behind the path.
    LogEntry entry{200, 41'234ns, "127.0.0.1", "POST", "/callback/message", "", ""};
    EXPECT_EQ(format(entry),
              "[cardbot-http] 2026-12-22 05:20:11 | 200 |    41.2us | 127.0.0.1       | POST    | "
              "/callback/message\n");
    entry = {404, 2'500'000'000ns, "2001:db8::1", "OPTIONS", "/x", "a=1&b", ""};
    EXPECT_EQ(format(entry),
              "[cardbot-http] 2026-12-22 05:20:11 | 404 |     2.50s | 2001:db8::1     | OPTIONS | "
              "/x?a=1&b\n");
}

TEST(RequestLogFormat, Durations) {
    // Figures are cut, not rounded: 999'999ns stays 999.9us instead of becoming 1000.0us, and
    // 123.456 s gives 123.45s. Seconds carry two decimals, us and ms one, ns none.
    const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
        {0ns, "0ns"},
        {999ns, "999ns"},
        {1'000ns, "1.0us"},
        {999'999ns, "999.9us"},
        {1'000'000ns, "1.0ms"},
        {12'345'678ns, "12.3ms"},
        {1'005'000'000ns, "1.00s"},
        {123'456'000'000ns, "123.45s"}};
    for (const auto& [elapsed, want] : cases) {
        const std::string line = format({200, elapsed, "c", "GET", "/", "", ""});
        // The padding is unsigned, so an expected text longer than 9 characters would wrap around;
        // the longest here has 7.
        EXPECT_NE(line.find("| " + std::string(9 - want.size(), ' ') + std::string(want) + " |"),
                  std::string::npos)
            << line;
    }
}

TEST(RequestLogFormat, ColoursStatusByClassAndMethod) {
    const std::pair<unsigned, std::string_view> classes[] = {{200, "\x1b[32m"},
                                                             {307, "\x1b[37m"},
                                                             {404, "\x1b[33m"},
                                                             {413, "\x1b[33m"},
                                                             {500, "\x1b[31m"}};
    for (const auto& [status, colour] : classes) {
        const std::string line = format({status, 1us, "c", "POST", "/", "", ""}, true);
        EXPECT_NE(line.find(std::string(colour) + std::to_string(status) + "\x1b[0m"),
                  std::string::npos)
            << line;
        // the method keeps its width of 7 outside the colour sequence
        EXPECT_NE(line.find("\x1b[36mPOST\x1b[0m    | /"), std::string::npos) << line;
    }
    EXPECT_EQ(format({200, 1us, "c", "POST", "/", "", ""}).find('\x1b'), std::string::npos);
}

TEST(RequestLogFormat, LostReplyOnALineOfItsOwn) {
    const std::string text = format({200, 1us, "c", "POST", "/p", "", "Broken pipe"});
    const auto firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_NE(text.substr(0, firstEnd).find("| /p"), std::string::npos);
    // Comparing all that follows the first line feed also proves that nothing comes after the
    // note.
    EXPECT_EQ(text.substr(firstEnd + 1), "[cardbot-http] reply lost: Broken pipe\n");
}

// Outside input must not forge a line (a line feed) or drive the terminal (an escape), and a
// huge path must not push the line past PIPE_BUF, where writes from threads could interleave.
TEST(RequestLogFormat, OutsideInputCannotBreakTheLine) {
    const std::string path(10'000, 'p');
    // Colour is on, so the line holds escapes of its own; the checks below therefore look for the
    // client's "[2J" sequence, not for any escape.
    const std::string text =
        format({200, 1us, "evil\n[cardbot-http] forged\x1b[2J", "GET", path, "q", ""}, true);
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
    // The bytes survive as visible text: a line feed becomes the four characters \x0a.
    EXPECT_NE(text.find("evil\\x0a[cardbot-http] forged\\x1b[2J"), std::string::npos);
    EXPECT_LT(text.size(), 4096u);
    EXPECT_NE(text.find("...\n"), std::string::npos);
}

struct ClientCase {
    const char* Name;
    std::string_view ForwardedFor;
    std::string_view RealIp;
    std::string_view Want;
};

const ClientCase CLIENT_CASES[] = {
    {"PeerWhenNoHeaders", "", "", "10.0.0.9"},
    {"FirstForwardedEntryTrimmed", " \t203.0.113.7 , 10.0.0.1", "198.51.100.2", "203.0.113.7"},
    {"SingleForwardedEntry", "203.0.113.7", "", "203.0.113.7"},
    {"EmptyFirstEntryFallsToRealIp", " , 203.0.113.7", " 198.51.100.2\t", "198.51.100.2"},
    {"BlankHeadersFallToPeer", "   ", "  ", "10.0.0.9"},
};

class Client : public testing::TestWithParam<ClientCase> {};

TEST_P(Client, Matches) {
    EXPECT_EQ(ClientAddress(GetParam().ForwardedFor, GetParam().RealIp, "10.0.0.9"),
              GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, Client, testing::ValuesIn(CLIENT_CASES), testsupport::CaseName());

// Colours only on a terminal whose TERM is not "dumb" (a pseudo-terminal stands in for one).
TEST(RequestLogColour, OnlyOnATerminalThatIsNotDumb) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal's other end can be opened only once it has been granted and unlocked.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    testsupport::ScopedEnvironment environment({"TERM"});

    environment.Set("TERM", "xterm-256color");
    EXPECT_TRUE(RequestLog::WantsColour(terminal));
    // TERM still allows colour here, so the pipe alone accounts for the refusal.
    EXPECT_FALSE(RequestLog::WantsColour(pipeFds[1]));
    environment.Set("TERM", "dumb");
    EXPECT_FALSE(RequestLog::WantsColour(terminal));
    // An unset TERM is not "dumb", so the terminal keeps its colours.
    environment.Unset("TERM");
    EXPECT_TRUE(RequestLog::WantsColour(terminal));

    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(terminal);
    ::close(master);
}

}  // namespace
