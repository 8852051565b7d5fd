// REDIS_URL through the shipped binary: the price cache on a redis-server that wants a password
// and reached over TCP, TLS or a unix socket, with its keys in the database the URL names; a
// wrong password, and no password in anything the binary writes (a malformed URL is the
// settings' unit test). VK, Scryfall and the store are one fake proxy, as in dialogue_test.cpp;
// everything runs in a private network namespace.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/hosts.hpp"
#include "e2e/namespace.hpp"
#include "e2e/process.hpp"
#include "fakes/fake_proxy.hpp"
#include "fakes/guarded_redis.hpp"
#include "fakes/test_ca.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"

namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using testsupport::PrintTo;
using testsupport::SCRYFALL_HOST;
using testsupport::STORE_HOST;
using testsupport::VK_HOST;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr const char* PASSWORD = "e2e-redis-pass";
constexpr const char* WRONG_PASSWORD = "e2e-wrong-pass";
const std::string PASSWORD_INFO = std::string(":") + PASSWORD;  // the URL's user information
constexpr const char* CARD = "Lightning Bolt";

const std::string OFFER_PAGE =
    "<html><body><table>\n"
    "<tr class=\"deckdbbody_row\"><td class=\"search_results_1\"><b><a href=\"/p/m10\">Lightning "
    "Bolt</a></b></td><td class=\"search_results_2\">Magic 2010</td>"
    "<td class=\"search_results_9\">$1.49</td></tr>\n"
    "</table></body></html>\n";
const std::string OFFER_CACHED =
    R"([{"Name":"Lightning Bolt","Price":1.49,"Link":"/p/m10","Edition":"Magic 2010"}])";

Reply route(const RecordedRequest& r) {
    const std::string host = r.Header("Host");
    if (host == VK_HOST) return Reply::Json(R"({"response":1})");
    if (host == SCRYFALL_HOST) return Reply::Json(testsupport::CardJson(CARD));
    if (host == STORE_HOST) {
        Reply page;
        page.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
        page.Body = OFFER_PAGE;
        return page;
    }
    return Reply::Text("no such host", 502);
}

class RedisUrl : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(fakes::GuardedRedis(PASSWORD));
    }

    // The bot in debug mode, which writes the most on standard error.
    void startBot(const std::string& url) {
        const std::vector<std::string> environment = {
            "VK_TOKEN=e2e-token",
            "VK_SECRET_KEY=e2e-secret",
            "VK_GROUP_ID=4242",
            "VK_CONFIRMATION_STRING=e2e-confirm",
            "CARDBOT_MODE=debug",
            "REDIS_URL=" + url,
            "http_proxy=" + proxy_.Url(),
            "https_proxy=" + proxy_.Url(),
            "SSL_CERT_FILE=" + fakes::TestCa::Shared().CaFile(),
        };
        bot_.emplace(CARDBOT_BINARY, std::vector<std::string>{}, environment, out_.Fd(), err_.Fd());
        ASSERT_TRUE(testsupport::WaitForListener(80, *bot_)) << err_.Text();
    }

    std::size_t sent() const {
        std::size_t count = 0;
        for (const auto& r : proxy_.Requests()) count += r.Header("Host") == VK_HOST;
        return count;
    }
    std::size_t storeAsked() const {
        std::size_t count = 0;
        for (const auto& r : proxy_.Requests()) {
            count += r.Header("Host") == STORE_HOST;
        }
        return count;
    }

    // Asks for the card and waits for the one reply to reach VK.
    void ask() {
        const std::size_t before = sent();
        testsupport::Connection c(80);
        c.Send(testsupport::Request(
            "POST", "/callback/message",
            R"({"type":"message_new","object":{"text":"Lightning Bolt","peer_id":7},)"
            R"("group_id":4242,"secret":"e2e-secret"})"));
        const auto reply = c.Read();
        ASSERT_TRUE(reply && reply->Body == "ok") << err_.Text();
        ASSERT_TRUE(testsupport::Eventually([&] { return sent() > before; }, 15s))
            << "no reply reached VK; " << err_.Text();
    }

    testsupport::RedisCli cli() const { return testsupport::RedisCli(redis_->Port(), PASSWORD); }

    fakes::FakeProxy proxy_{{.TerminateTls = true, .Threads = 2}, route};
    std::optional<testsupport::RedisServer> redis_;
    testsupport::Capture out_;
    testsupport::Capture err_;
    std::optional<testsupport::Process> bot_;  // last: stopped before the fakes go
};

struct TransportCase {
    const char* Name;
    std::string (*Url)(const testsupport::RedisServer&);
};

const TransportCase TRANSPORT_CASES[] = {
    {"Tcp", [](const testsupport::RedisServer& s) { return s.Url("redis", PASSWORD_INFO, 4); }},
    {"Tls",
     [](const testsupport::RedisServer& s) {
         return s.Url("rediss", "default" + PASSWORD_INFO, 4);
     }},
    {"UnixSocket",
     [](const testsupport::RedisServer& s) { return s.Url("unix", PASSWORD_INFO, 4); }},
};

class RedisUrlTransport : public RedisUrl, public testing::WithParamInterface<TransportCase> {};

// A miss writes the list into database 4; the second question is a hit there and leaves the
// store alone.
TEST_P(RedisUrlTransport, CachesInTheDatabaseTheUrlNames) {
    ASSERT_NO_FATAL_FAILURE(startBot(GetParam().Url(*redis_)));
    ASSERT_NO_FATAL_FAILURE(ask());
    auto redis = cli();
    EXPECT_EQ(redis.Run({"DBSIZE"}).Integer, 0);
    redis.Run({"SELECT", "4"});
    EXPECT_EQ(redis.Run({"GET", CARD}).Text, OFFER_CACHED);
    ASSERT_NO_FATAL_FAILURE(ask());
    EXPECT_EQ(storeAsked(), 1u);
    EXPECT_EQ((out_.Text() + err_.Text()).find(PASSWORD), std::string::npos) << err_.Text();
}

INSTANTIATE_TEST_SUITE_P(All, RedisUrlTransport, testing::ValuesIn(TRANSPORT_CASES),
                         testsupport::CaseName());

// Refused by the server, the cache is a miss every time: users still get the store's offers,
// and nothing the bot writes, in debug mode, shows the password it tried.
TEST_F(RedisUrl, WrongPasswordStillAnswersAndIsNeverShown) {
    ASSERT_NO_FATAL_FAILURE(startBot("redis://:" + std::string(WRONG_PASSWORD) +
                                     "@127.0.0.1:" + std::to_string(redis_->Port())));
    ASSERT_NO_FATAL_FAILURE(ask());
    ASSERT_NO_FATAL_FAILURE(ask());
    EXPECT_EQ(storeAsked(), 2u);
    auto redis = cli();
    EXPECT_EQ(redis.Run({"DBSIZE"}).Integer, 0);
    // The server did refuse an AUTH: the password was sent, not skipped.
    EXPECT_NE(redis.Run({"INFO", "errorstats"}).Text.find("errorstat_WRONGPASS"),
              std::string::npos);
    const std::string written = out_.Text() + err_.Text();
    EXPECT_EQ(written.find(WRONG_PASSWORD), std::string::npos) << written;
    EXPECT_NE(err_.Text().find("listening for HTTP"), std::string::npos) << "debug mode's notes";
}

}  // namespace
