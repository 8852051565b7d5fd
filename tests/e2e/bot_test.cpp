// The shipped binary, started with its four variables inside a private network namespace, where
// its port 80 is the test's own.
#include <csignal>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/namespace.hpp"
#include "e2e/process.hpp"
#include "support/loopback_http.hpp"

namespace {

using namespace std::chrono_literals;

// GoogleTest takes ownership of this environment, so nothing here may delete it. Registering it in
// a static initialiser puts it in place before main runs the tests.
[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

// The values are awkward on purpose: the events below carry 4242, so the plus sign has to be
// accepted as part of a number, and the percent signs would change the confirmation if it ever
// went through a format string.
const std::vector<std::string> CONFIGURATION = {"VK_TOKEN=e2e-token", "VK_SECRET_KEY=e2e-secret",
                                                "VK_GROUP_ID=+4242",
                                                "VK_CONFIRMATION_STRING=confirm-%s-100%"};

// The list is taken by value, so CONFIGURATION stays as it is for the other tests.
std::vector<std::string> with(std::vector<std::string> environment, const std::string& more) {
    environment.push_back(more);
    return environment;
}

// Each request gets a connection of its own, so no test depends on the bot keeping one open.
testsupport::Reply send(const std::string& request) {
    testsupport::Connection c(80);
    c.Send(request);
    auto reply = c.Read();
    // This throws because GoogleTest's fatal assertions work only in functions returning void;
    // GoogleTest reports the exception as a failure of the running test.
    if (!reply) throw std::runtime_error("no reply");
    return *reply;
}

testsupport::Reply post(const std::string& body) {
    return send(testsupport::Request("POST", "/callback/message", body));
}

TEST(Bot, AnswersTheCallbackOnPort80AndStopsOnSigterm) {
    SKIP_WITHOUT_PRIVATE_NETWORK();
    testsupport::Capture out;
    testsupport::Capture err;
    // No outside service is reachable here: the message's reply would be sent again for 31 s,
    // and the stop waits for it for the bound given.
    testsupport::Process bot(CARDBOT_BINARY, {}, with(CONFIGURATION, "CARDBOT_DRAIN_TIMEOUT=3"),
                             out.Fd(), err.Fd());
    ASSERT_TRUE(testsupport::WaitForListener(80, bot)) << err.Text();

    // Each request's log line is awaited before the next request: a line is written after its
    // reply, and the next request may be served by another thread.
    const auto confirmation =
        post(R"({"type":"confirmation","group_id":4242,"secret":"e2e-secret"})");
    out.WaitForLines(1);
    EXPECT_EQ(confirmation.Status, 200u);
    EXPECT_EQ(confirmation.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(confirmation.Body, "confirm-%s-100%");
    const auto message =
        post(R"({"type":"message_new","object":{"text":"Lightning Bolt","peer_id":2000000001},)"
             R"("group_id":4242,"secret":"e2e-secret"})");
    EXPECT_EQ(message.Status, 200u);
    // The "ok" comes although the search can reach no outside service: the acknowledgement does
    // not depend on the search's result.
    EXPECT_EQ(message.Body, "ok");
    out.WaitForLines(2);
    // A wrong secret is told apart by the empty body alone, since the status is 200 as for a right
    // one.
    const auto wrongSecret = post(R"({"type":"confirmation","group_id":4242,"secret":"x"})");
    EXPECT_EQ(wrongSecret.Status, 200u);
    EXPECT_EQ(wrongSecret.Body, "");
    out.WaitForLines(3);
    // The route is registered for POST, and another method on the same path gets 404, not 405.
    const auto notFound = send(testsupport::Request("GET", "/callback/message"));
    EXPECT_EQ(notFound.Status, 404u);
    EXPECT_EQ(notFound.Body, "404 page not found");

    // The fatal check guards the indexing below. Four requests must give exactly four lines, in
    // the order sent because each was awaited: lines[0] is the confirmation, lines[3] the GET.
    const auto lines = out.WaitForLines(4);
    ASSERT_EQ(lines.size(), 4u) << out.Text();
    EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
    EXPECT_NE(lines[3].find("| 404 |"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("| GET     | /callback/message"), std::string::npos) << lines[3];

    // CARDBOT_MODE is not set in this test, so the debug start-up messages show what the bot does
    // by default.
    const std::string startup = err.Text();
    EXPECT_NE(startup.find("debug mode"), std::string::npos) << startup;
    EXPECT_NE(startup.find("route POST /callback/message -> vk::HandleMessage (3 handlers"),
              std::string::npos)
        << startup;
    EXPECT_NE(startup.find("listening for HTTP on :80 "), std::string::npos) << startup;
    // Credentials are never printed.
    EXPECT_EQ((out.Text() + startup).find("e2e-secret"), std::string::npos);
    EXPECT_EQ((out.Text() + startup).find("e2e-token"), std::string::npos);

    bot.Signal(SIGTERM);
    // The status is 0 even with the message's reply undelivered; 15 s leaves room for the 3 s
    // drain.
    EXPECT_TRUE(testsupport::ExitedWith(bot.Wait(15s), 0)) << err.Text();
}

TEST(Bot, ServesWithNoConfigurationAtAll) {
    SKIP_WITHOUT_PRIVATE_NETWORK();
    testsupport::Capture err;
    testsupport::Process bot(CARDBOT_BINARY, {}, {"CARDBOT_MODE=release"}, -1, err.Fd());
    ASSERT_TRUE(testsupport::WaitForListener(80, bot)) << err.Text();
    // SECRET_KEY and GROUPID are empty and 0: a bare confirmation passes both checks.
    const auto reply = post(R"({"type":"confirmation"})");
    EXPECT_EQ(reply.Status, 200u);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.Body, "");
    // Release mode writes no start-up messages of the server's; each missing value is warned
    // about in every mode, then the start line, and at the end the stop line.
    bot.Signal(SIGINT);
    EXPECT_TRUE(testsupport::ExitedWith(bot.Wait(15s), 0)) << err.Text();
    // Read only after the exit, or the stop line could still be missing. The six lines are four
    // warnings, the start line and the stop line.
    const auto lines = err.Lines();
    ASSERT_EQ(lines.size(), 6u) << err.Text();
    EXPECT_EQ(lines[0], "cardbot: warning: VK_TOKEN is unset or empty: VK will refuse every reply");
    EXPECT_EQ(lines[1],
              "cardbot: warning: VK_SECRET_KEY is unset or empty: events are accepted from anyone "
              "who reaches the endpoint, who can then make the community send messages to any "
              "conversation");
    EXPECT_TRUE(lines[2].starts_with("cardbot: warning: VK_GROUP_ID is unset or empty: "));
    EXPECT_TRUE(lines[3].starts_with("cardbot: warning: VK_CONFIRMATION_STRING is unset or empty"));
    EXPECT_TRUE(lines[4].starts_with("cardbot: serving ")) << lines[4];
    EXPECT_EQ(lines[5], "cardbot: stopped after SIGINT: every accepted search finished");
}

TEST(Bot, ExitsOneWhenPort80IsTaken) {
    SKIP_WITHOUT_PRIVATE_NETWORK();
    // The port is taken before the bot starts, and SOCK_CLOEXEC keeps this descriptor out of the
    // bot's process.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    // Loopback alone is enough: Linux refuses a bind to all addresses of a port while another
    // socket listens on one of them.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    testsupport::Capture err;
    testsupport::Process bot(CARDBOT_BINARY, {}, CONFIGURATION, -1, err.Fd());
    // There is no wait for a listener here, since a connection to port 80 would reach the test's
    // own socket.
    EXPECT_TRUE(testsupport::ExitedWith(bot.Wait(15s), 1)) << err.Text();
    EXPECT_NE(err.Text().find("[cardbot-http] cannot listen on :80: Address already in use\n"),
              std::string::npos)
        << err.Text();
    ::close(taken);
}

TEST(Bot, UnknownModeStopsAtStart) {
    SKIP_WITHOUT_PRIVATE_NETWORK();
    testsupport::Capture err;
    // The rest of the configuration is the one the first test serves with, so only the mode can
    // stop the bot.
    testsupport::Process bot(CARDBOT_BINARY, {}, with(CONFIGURATION, "CARDBOT_MODE=Verbose"), -1,
                             err.Fd());
    const auto status = bot.Wait(15s);
    // The exit status means something only after a normal exit, so a bot ended by a signal, or
    // still running after 15 s, fails here.
    ASSERT_TRUE(status && WIFEXITED(*status)) << err.Text();
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(err.Text().find("\"Verbose\""), std::string::npos) << err.Text();
}

}  // namespace
