// The search dialogue against loopback fakes of Scryfall and VK (HTTPS with the test CA) and of
// the store (plain HTTP), with a real redis-server as the cache: what each message text makes
// the bot ask, store and answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "caching/prices_codec.hpp"
#include "support/named_case.hpp"
#include "support/query.hpp"
#include "support/run.hpp"
#include "support/search_rig.hpp"
#include "support/store_pages.hpp"
#include "vk/handlers_internal.hpp"

namespace vk::detail {
namespace {

namespace asio = boost::asio;
using fakes::RecordedRequest;
using fakes::Reply;
using testsupport::CardJson;
using testsupport::NoOffersReply;
using testsupport::OfferLines;
using testsupport::PrintTo;
using testsupport::QueryValue;

// A results page with `count` offers whose link text starts with a line feed, which the name
// keeps, and whose editions end with a blank, which they do not.
std::string resultsPage(int count) { return testsupport::ResultsPage(count, "\nCard", " "); }

// The fakes record what they got: Scryfall names every card "Card Name", the store lists
// resultsPage(3).
class SearchTest : public testsupport::SearchRig {
protected:
    SearchTest()
        : SearchRig(
              {}, [](const RecordedRequest&) { return Reply::Json(CardJson("Card Name")); },
              [](const RecordedRequest&) { return Reply::Text(resultsPage(3)); }) {}

    // Runs the dialogue for one message and gives the text of the one message it sent.
    std::string ask(std::string text, std::int64_t peer = 42) {
        const auto before = vk_.RequestCount();
        testsupport::RunTask(
            context_, handleSearch(testsupport::MessageNew(std::move(text), peer), services_));
        const auto sent = vk_.Requests();
        EXPECT_EQ(sent.size(), before + 1) << "exactly one reply per message";
        if (sent.size() != before + 1) return "<no reply>";
        EXPECT_EQ(QueryValue(sent.back().Target, "peer_id"), std::to_string(peer));
        return QueryValue(sent.back().Target, "message");
    }

    std::vector<std::string> scryfallTargets() const {
        std::vector<std::string> targets;
        for (const auto& r : scryfall_.Requests()) targets.push_back(r.Target);
        return targets;
    }

    const Services services_ = services();
};

struct CommandCase {
    const char* Name;
    std::string Text;
    std::string ScryfallTarget;  // "" when the text makes no lookup
};

// The command rule's table is parseCommand's (decision_test.cpp); these rows show each form
// reaching Scryfall as it should: a command by set and number (an empty set too), a name whole,
// untrimmed and escaped, a wrong command not at all.
const CommandCase COMMAND_CASES[] = {
    {"SetAndNumber", "!s abc 123", "/cards/abc/123"},
    {"TwoBlanksGiveAnEmptySet", "!s  123", "/cards//123"},
    {"CapitalSIsAName", "!S abc 123", "/cards/named?fuzzy=%21S+abc+123"},
    {"BlankBeforeIsAName", " !s abc 123", "/cards/named?fuzzy=+%21s+abc+123"},
    {"TabsDoNotSplit", "!s\tabc\t123", ""},
};

class Command : public SearchTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(Command, ResolvesOrRefuses) {
    const auto& row = GetParam();
    const std::string reply = ask(row.Text);
    if (row.ScryfallTarget.empty()) {
        EXPECT_EQ(reply, WRONG_COMMAND_TEXT);
        EXPECT_TRUE(scryfallTargets().empty());
    } else {
        EXPECT_THAT(scryfallTargets(), testing::ElementsAre(row.ScryfallTarget));
        EXPECT_TRUE(reply.starts_with("Оригинальное название: Card Name\n")) << reply;
    }
}

INSTANTIATE_TEST_SUITE_P(All, Command, testing::ValuesIn(COMMAND_CASES), testsupport::CaseName());

TEST_F(SearchTest, AnswersWithTheFirstEightOffersAndCachesTheWholeList) {
    store_.SetHandler([](const RecordedRequest&) { return Reply::Text(resultsPage(12)); });
    const std::string reply = ask("card name", 2000000001);

    // Odd rows first, then even ones; the count is of the offers shown.
    std::string want = "Оригинальное название: Card Name\nРезультатов: 8\n";
    const int order[] = {1, 3, 5, 7, 9, 11, 2, 4};
    for (int n = 1; n <= 8; ++n) {
        const auto i = std::to_string(order[n - 1]);
        want += std::to_string(n) + ". Edition " + i + ": $" + i + "\n/p/" + i + "\n";
    }
    EXPECT_EQ(reply, want);
    EXPECT_THAT(store_.Requests(), testing::SizeIs(1));
    EXPECT_EQ(store_.Requests()[0].Target, "/results?name=Card+Name");

    testsupport::RedisCli cli(redis_.Port());
    const auto stored = cli.Run({"GET", "Card Name"}).Text;
    EXPECT_TRUE(
        stored.starts_with(R"([{"Name":"\nCard","Price":1,"Link":"/p/1","Edition":"Edition 1"},)"))
        << stored;
    EXPECT_EQ(std::count(stored.begin(), stored.end(), '{'), 12);
    EXPECT_GT(cli.Run({"TTL", "Card Name"}).Integer, 86390);
}

TEST_F(SearchTest, ASecondQuestionIsAnsweredFromTheCache) {
    const std::string first = ask("card name");
    const std::string second = ask("card name", 43);
    EXPECT_EQ(first, second);
    EXPECT_THAT(store_.Requests(), testing::SizeIs(1));
    EXPECT_THAT(scryfall_.Requests(), testing::SizeIs(2));  // names are looked up every time
}

// Misses for one name at once are not joined: each asks the store and writes the entry. Every
// message still gets its own reply, and the entry left is one whole list, not a mix of writes.
TEST_F(SearchTest, ConcurrentMissesForOneNameAreEachAnsweredAndLeaveOneWholeEntry) {
    constexpr int MESSAGES = 20;
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < MESSAGES; ++i) {
        tasks.push_back(handleSearch(testsupport::MessageNew("card name", 100 + i), services_));
    }
    testsupport::RunTasks(context_, std::move(tasks));

    std::map<std::string, std::string> replies;  // peer -> text
    for (const auto& r : vk_.Requests()) {
        replies.emplace(QueryValue(r.Target, "peer_id"), QueryValue(r.Target, "message"));
    }
    ASSERT_EQ(vk_.Requests().size(), static_cast<std::size_t>(MESSAGES));
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(MESSAGES)) << "one reply per peer";
    const std::string want = ask("card name", 99);  // from the cache by now
    for (const auto& [peer, text] : replies) EXPECT_EQ(text, want) << peer;
    EXPECT_GE(store_.Requests().size(), 1u);
    EXPECT_LE(store_.Requests().size(), static_cast<std::size_t>(MESSAGES));
    testsupport::RedisCli cli(redis_.Port());
    const auto stored = caching::DecodePrices(cli.Run({"GET", "Card Name"}).Text);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 3u);
}

TEST_F(SearchTest, ATransformCardIsShownWithABarAndSearchedByItsFront) {
    scryfall_.SetHandler([](const RecordedRequest&) {
        return Reply::Json(CardJson("Delver of Secrets // Insectile Aberration", "transform"));
    });
    const std::string reply = ask("delver");
    EXPECT_TRUE(reply.starts_with(
        "Оригинальное название: Delver of Secrets | Insectile Aberration\nРезультатов: 3\n"))
        << reply;
    ASSERT_THAT(store_.Requests(), testing::SizeIs(1));
    EXPECT_EQ(store_.Requests()[0].Target, "/results?name=Delver+of+Secrets+");
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"EXISTS", "Delver of Secrets | Insectile Aberration"}).Integer, 1);
}

TEST_F(SearchTest, AnUnknownCardIsNotFound) {
    scryfall_.SetHandler([](const RecordedRequest&) {
        return Reply::Json(R"({"object":"error","code":"not_found","status":404})", 404);
    });
    EXPECT_EQ(ask("asdf"), NOT_FOUND_TEXT);
    EXPECT_TRUE(store_.Requests().empty());
}

TEST_F(SearchTest, AFailedPageLoadIsCachedAsNullAndAnsweredWithNoOffers) {
    store_.SetHandler([](const RecordedRequest&) { return Reply::Text(""); });
    const std::string want = NoOffersReply("Card Name");
    EXPECT_EQ(ask("card name"), want);
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"GET", "Card Name"}).Text, "null");
    EXPECT_EQ(ask("card name"), want);
    EXPECT_THAT(store_.Requests(), testing::SizeIs(1));
}

TEST_F(SearchTest, APageWithoutOffersIsCachedAsAnEmptyList) {
    store_.SetHandler([](const RecordedRequest&) { return Reply::Text("<p>No results</p>"); });
    EXPECT_EQ(ask("card name"), NoOffersReply("Card Name"));
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"GET", "Card Name"}).Text, "[]");
}

TEST_F(SearchTest, ACachedTextThatIsNotAListGivesNoOffersAndStays) {
    testsupport::RedisCli cli(redis_.Port());
    cli.Run({"SET", "Card Name", "{not json", "EX", "500"});
    EXPECT_EQ(ask("card name"), NoOffersReply("Card Name"));
    EXPECT_TRUE(store_.Requests().empty());
    EXPECT_EQ(cli.Run({"GET", "Card Name"}).Text, "{not json");
    EXPECT_LE(cli.Run({"TTL", "Card Name"}).Integer, 500);
}

TEST_F(SearchTest, AKeyOfAnotherTypeIsAMissAndIsReplaced) {
    testsupport::RedisCli cli(redis_.Port());
    cli.Run({"RPUSH", "Card Name", "x"});
    EXPECT_TRUE(ask("card name").ends_with(OfferLines()));
    EXPECT_EQ(cli.Run({"TYPE", "Card Name"}).Text, "string");
}

TEST_F(SearchTest, WithoutRedisEveryQuestionIsAnsweredFromTheStore) {
    redis_.Stop();
    const std::string first = ask("card name");
    EXPECT_TRUE(first.ends_with(OfferLines())) << first;
    EXPECT_EQ(ask("card name"), first);
    EXPECT_THAT(store_.Requests(), testing::SizeIs(2));
}

}  // namespace
}  // namespace vk::detail
