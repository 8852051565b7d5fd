// scripts/clean-prices against a real redis-server that wants a password, shared with another
// application: its keys sit beside the bot's price entries (bare card names) in the bot's
// database, and another database holds an entry of its own. Only the price entries of the
// database the URL names go, for each form of the URL the bot takes.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deploy/tools.hpp"
#include "fakes/guarded_redis.hpp"
#include "fakes/test_ca.hpp"
#include "support/named_case.hpp"
#include "support/redis_server.hpp"

namespace {

using testing::HasSubstr;
using testsupport::PrintTo;

const std::string SCRIPT = (testsupport::SOURCE_DIR / "scripts/clean-prices").string();

// A password with what a URL must escape: "@", "/", "%", a blank and "#".
constexpr const char* PASSWORD = "p@ss/w%rd #1";
constexpr const char* ESCAPED_INFO = ":p%40ss%2Fw%25rd%20%231";  // the URL's user information

// What the bot stores under card names: its three forms of a list, names with blanks, quotes,
// slashes and non-ASCII letters.
const std::vector<std::pair<std::string, std::string>> PRICE_ENTRIES = {
    {"Urza's Saga",
     R"([{"Name":"Urza's Saga","Price":41.5,"Link":"https://www.tcgplayer.com/product/1","Edition":"Modern Horizons 2"},)"
     R"json({"Name":"Urza's Saga (foil)","Price":60,"Link":"https://scryfall.com/card/mh2/259","Edition":"Modern Horizons 2"}])json"},
    {"Fire // Ice", "[]"},
    {"J\xC3\xB6tun Grunt", "null"},
    {"\"Ach! Hans, Run!\"",
     R"([{"Name":"\"Ach! Hans, Run!\"","Price":0.25,"Link":"/p/1","Edition":"Unhinged"}])"},
};

// Another application's keys, some of them nearly the bot's form, and the bot's own keys.
const std::vector<std::pair<std::string, std::string>> OTHER_STRINGS = {
    {"session:7", R"({"user":7})"},
    {"greeting", "hello"},
    {"counter", "42"},
    {"numbers", "[1,2]"},
    {"an object", R"({"Name":"x","Price":1,"Link":"l","Edition":"e"})"},
    {"missing edition", R"([{"Name":"x","Price":1,"Link":"l"}])"},
    {"one more key", R"([{"Name":"x","Price":1,"Link":"l","Edition":"e","Stock":3}])"},
    {"price as text", R"([{"Name":"x","Price":"1","Link":"l","Edition":"e"}])"},
    {"blank after", R"([{"Name":"x","Price":1,"Link":"l","Edition":"e"}] )"},
    {"cut short", R"([{"Name":"x","Price":1,"Link":"l","Edition":"e"})"},
    {"NULL", "NULL"},
    {"cardbot:name:fuzzy:bolt", "Lightning Bolt"},
    {"cardbot:event:4242:a1", "null"},
};

struct UrlCase {
    const char* Name;
    // The URL of the server's database 2, with the password.
    std::string (*Url)(const testsupport::RedisServer& server);
};

const UrlCase URL_CASES[] = {
    {"Tcp", [](const testsupport::RedisServer& s) { return s.Url("redis", ESCAPED_INFO, 2); }},
    {"UnixSocket",
     [](const testsupport::RedisServer& s) { return s.Url("unix", ESCAPED_INFO, 2); }},
    {"Tls", [](const testsupport::RedisServer& s) { return s.Url("rediss", ESCAPED_INFO, 2); }},
};

class CleanPrices : public testing::TestWithParam<UrlCase> {
protected:
    CleanPrices() : redis_(fakes::GuardedRedis(PASSWORD)), cli_(redis_.Port(), PASSWORD) {
        cli_.Run({"SELECT", "2"});
        for (const auto& [key, value] : PRICE_ENTRIES) cli_.Run({"SET", key, value});
        for (const auto& [key, value] : OTHER_STRINGS) cli_.Run({"SET", key, value});
        cli_.Run({"HSET", "profile:7", "name", "null"});
        cli_.Run({"RPUSH", "jobs", "[]"});
        cli_.Run({"XADD", "cardbot:queue:4242", "*", "v", "1"});
        // The same form in database 0, which the URLs do not name.
        cli_.Run({"SELECT", "0"});
        cli_.Run({"SET", "Lightning Bolt", "null"});
        cli_.Run({"SELECT", "2"});
    }

    testsupport::ToolRun clean(std::vector<std::string> args) {
        args.insert(args.begin(), SCRIPT);
        return testsupport::RunTool(args, {"SSL_CERT_FILE=" + fakes::TestCa::Shared().CaFile()});
    }

    // The keys of database 2 still there, of those the fixture made.
    std::set<std::string> left() {
        std::set<std::string> keys;
        const auto look = [&](const std::string& key) {
            if (cli_.Run({"EXISTS", key}).Integer == 1) keys.insert(key);
        };
        for (const auto& entry : PRICE_ENTRIES) look(entry.first);
        for (const auto& entry : OTHER_STRINGS) look(entry.first);
        for (const char* key : {"profile:7", "jobs", "cardbot:queue:4242"}) look(key);
        return keys;
    }

    static std::set<std::string> others() {
        std::set<std::string> keys = {"profile:7", "jobs", "cardbot:queue:4242"};
        for (const auto& entry : OTHER_STRINGS) keys.insert(entry.first);
        return keys;
    }

    static std::set<std::string> prices() {
        std::set<std::string> keys;
        for (const auto& entry : PRICE_ENTRIES) keys.insert(entry.first);
        return keys;
    }

    // The keys the script printed, one a line.
    static std::set<std::string> listed(const std::string& output) {
        std::set<std::string> keys;
        for (std::size_t at = 0; at < output.size();) {
            const std::size_t end = std::min(output.find('\n', at), output.size());
            const std::string line = output.substr(at, end - at);
            if (!line.starts_with("clean-prices: ")) keys.insert(line);
            at = end + 1;
        }
        return keys;
    }

    testsupport::RedisServer redis_;
    testsupport::RedisCli cli_;
};

TEST_P(CleanPrices, RemovesThePriceEntriesOnly) {
    const std::string url = GetParam().Url(redis_);
    std::set<std::string> everything = prices();
    everything.merge(others());

    const auto dry = clean({"--dry-run", url});
    ASSERT_TRUE(dry.Succeeded()) << dry.Output;
    EXPECT_EQ(listed(dry.Output), prices()) << dry.Output;
    EXPECT_THAT(dry.Output, HasSubstr("4 price entries would be removed"));
    EXPECT_EQ(left(), everything) << "a dry run removes nothing";

    const auto run = clean({url});
    ASSERT_TRUE(run.Succeeded()) << run.Output;
    EXPECT_EQ(listed(run.Output), prices()) << run.Output;
    EXPECT_THAT(run.Output, HasSubstr("4 price entries removed"));
    EXPECT_EQ(left(), others());
    EXPECT_THAT(run.Output, testing::Not(HasSubstr(PASSWORD)));

    cli_.Run({"SELECT", "0"});
    EXPECT_EQ(cli_.Run({"EXISTS", "Lightning Bolt"}).Integer, 1) << "another database";
    cli_.Run({"SELECT", "2"});

    const auto again = clean({url});
    ASSERT_TRUE(again.Succeeded()) << again.Output;
    EXPECT_THAT(again.Output, HasSubstr("0 price entries removed"));
}

INSTANTIATE_TEST_SUITE_P(All, CleanPrices, testing::ValuesIn(URL_CASES), testsupport::CaseName());

// Cards named after "--": theirs go when they are price entries; another key of that name stays.
TEST_F(CleanPrices, NamedCardsOnly) {
    const std::string url = URL_CASES[0].Url(redis_);
    const auto run = clean({url, "--", "Urza's Saga", "session:7", "No Such Card"});
    ASSERT_TRUE(run.Succeeded()) << run.Output;
    EXPECT_EQ(listed(run.Output), std::set<std::string>{"Urza's Saga"}) << run.Output;
    std::set<std::string> want = prices();
    want.erase("Urza's Saga");
    want.merge(others());
    EXPECT_EQ(left(), want);
}

// A URL the server refuses, or one that does not read: a failure, nothing removed, no password
// shown.
TEST_F(CleanPrices, FailsWithoutRemovingAnything) {
    for (const std::string& url : {redis_.Url("redis", ":wrong-one", 2), redis_.Url("redis", "", 2),
                                   redis_.Url("http", "", 2), redis_.Url("redis", ":p%zz", 2)}) {
        SCOPED_TRACE(url);
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, std::vector<std::string>{"--", "Shock"}}) {
            std::vector<std::string> args = {url};
            args.insert(args.end(), extra.begin(), extra.end());
            const auto run = clean(args);
            EXPECT_TRUE(testsupport::ExitedWith(run.Status, 2)) << run.Output;
            EXPECT_THAT(run.Output, testing::Not(HasSubstr("wrong-one")));
        }
    }
    std::set<std::string> everything = prices();
    everything.merge(others());
    EXPECT_EQ(left(), everything);
}

}  // namespace
