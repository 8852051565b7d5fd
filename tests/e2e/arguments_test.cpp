// The binary's arguments: it is configured by its environment alone, and its arguments only ask
// about it. No network is needed: an answer to an argument never starts the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.hpp"
#include "e2e/process.hpp"
#include "support/loopback_http.hpp"
#include "version.hpp"

namespace {

using namespace std::chrono_literals;

struct Outcome {
    std::optional<int> Status;
    std::string Out;
    std::string Err;
};

Outcome run(const std::vector<std::string>& args) {
    testsupport::Capture out;
    testsupport::Capture err;
    testsupport::Process bot(CARDBOT_BINARY, args, {}, out.Fd(), err.Fd());
    auto status = bot.Wait(15s);
    return {status, out.Text(), err.Text()};
}

TEST(Arguments, VersionPrintsTheVersion) {
    const Outcome r = run({"--version"});
    EXPECT_TRUE(testsupport::ExitedWith(r.Status, 0));
    EXPECT_EQ(r.Out, "cardbot " + std::string(build::VERSION) + "\n");
    EXPECT_EQ(r.Err, "");
}

TEST(Arguments, HelpListsEveryVariableOnALineOfItsOwn) {
    const Outcome r = run({"--help"});
    EXPECT_TRUE(testsupport::ExitedWith(r.Status, 0));
    EXPECT_EQ(r.Err, "");
    for (const char* name :
         {"VK_TOKEN", "VK_SECRET_KEY", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"}) {
        EXPECT_NE(r.Out.find("\n  " + std::string(name) + " "), std::string::npos) << name;
    }
    for (const auto& variable : config::Variables()) {
        EXPECT_NE(r.Out.find("\n  " + std::string(variable.Name) + " "), std::string::npos)
            << variable.Name;
    }
}

TEST(Arguments, AnythingElsePrintsTheHelpToStandardErrorAndFails) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--verbose"}, {"-h"}, {"--version", "--help"}, {"serve"}}) {
        const Outcome r = run(args);
        EXPECT_TRUE(testsupport::ExitedWith(r.Status, 2)) << args.front();
        EXPECT_EQ(r.Out, "");
        EXPECT_EQ(r.Err.rfind("usage: cardbot", 0), 0u) << r.Err;
    }
}

}  // namespace
