// The search dialogue against loopback fakes of Scryfall and VK (HTTPS with the test CA) and of
// the store (plain HTTP), with a real redis-server as the cache: what each message text makes
// the bot ask, store and answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "caching/prices_codec.hpp"
#include "platform/metrics/registry.hpp"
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
using testsupport::OffersReply;
using testsupport::PrintTo;
using testsupport::QueryValue;

// A results page with `count` offers whose link text starts with a line feed, which the name
// keeps, and whose editions end with a blank, which they do not.
std::string resultsPage(int count) { return testsupport::ResultsPage(count, "\nCard", " "); }

// The fakes record what they got: Scryfall names every card "Card Name", the store lists
// resultsPage(3).
class SearchTest : public testsupport::SearchRig {
protected:
    explicit SearchTest(testsupport::SearchRigOptions options = {})
        : SearchRig(
              options, [](const RecordedRequest&) { return Reply::Json(CardJson("Card Name")); },
              [](const RecordedRequest&) { return Reply::Text(resultsPage(3)); }) {}

    // Runs the dialogue for one message and gives the text of the one message it sent.
    std::string ask(std::string text, std::int64_t peer = 42) {
        return ask(services_, std::move(text), peer);
    }
    std::string ask(const Services& services, std::string text, std::int64_t peer = 42) {
        const auto before = vk_.RequestCount();
        testsupport::RunTask(
            context_, handleSearch(testsupport::MessageNew(std::move(text), peer), services));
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

// Scryfall's answer to a price search: two printings of the card, one with a foil price, and one
// without any price, which gives no offer.
constexpr auto SEARCH_LIST =
    R"({"object":"list","has_more":false,"data":[)"
    R"({"object":"card","name":"Card Name","set_name":"Beta","prices":{"usd":"9.75","usd_foil":null},)"
    R"("scryfall_uri":"https://scryfall.com/c/2","purchase_uris":{"tcgplayer":"https://tcg/2"}},)"
    R"({"object":"card","name":"Card Name","set_name":"Alpha","prices":{"usd":"2.50","usd_foil":"9"},)"
    R"("scryfall_uri":"https://scryfall.com/c/1","purchase_uris":{"tcgplayer":"https://tcg/1"}},)"
    R"({"object":"card","name":"Card Name","set_name":"Promo","prices":{"usd":null},)"
    R"("scryfall_uri":"https://scryfall.com/c/3"}]})";
// What the bot stores of it, lowest price first.
constexpr auto SEARCH_STORED =
    R"([{"Name":"Card Name","Price":2.5,"Link":"https://tcg/1","Edition":"Alpha"},)"
    R"j({"Name":"Card Name","Price":9,"Link":"https://tcg/1","Edition":"Alpha (foil)"},)j"
    R"({"Name":"Card Name","Price":9.75,"Link":"https://tcg/2","Edition":"Beta"}])";
constexpr auto SEARCH_REPLY =
    "Оригинальное название: Card Name\nРезультатов: 3\n1. Alpha: $2.5\nhttps://tcg/1\n"
    "2. Alpha (foil): $9\nhttps://tcg/1\n3. Beta: $9.75\nhttps://tcg/2\n";
constexpr auto SEARCH_TARGET = "/cards/search?q=%21%22Card+Name%22&unique=prints&order=usd&dir=asc";

const auto THREE_OFFERS_STORED =
    std::string(R"([{"Name":"\nCard","Price":1,"Link":"/p/1",)") + R"("Edition":"Edition 1"},)";

struct SourcesCase {
    const char* Name;
    cardsinfo::PriceSources Sources;
    Reply StoreAnswer;
    Reply SearchAnswer;
    bool StoreAsked;
    bool SearchAsked;
    std::string Stored;  // the cached text, or its start when it ends with ","
};

const Reply STORE_OFFERS = Reply::Text(resultsPage(3));
const Reply STORE_NO_ROWS = Reply::Text("<p>No results</p>");
const Reply STORE_FAILS = Reply::Text("");  // an empty body does not parse: no list
const Reply SEARCH_FINDS = Reply::Json(SEARCH_LIST);
const Reply SEARCH_NO_MATCH =
    Reply::Json(R"({"object":"error","code":"not_found","status":404})", 404);
const Reply SEARCH_FAILS =
    Reply::Json(R"({"object":"error","code":"unavailable","status":503})", 503);

using cardsinfo::PriceSources;
// Which source is asked, and which list is cached (for a day, as the store's always was).
const SourcesCase SOURCES_CASES[] = {
    {"ScryfallAlone", PriceSources::Scryfall, STORE_OFFERS, SEARCH_FINDS, false, true,
     SEARCH_STORED},
    {"ScryfallAloneNoMatch", PriceSources::Scryfall, STORE_OFFERS, SEARCH_NO_MATCH, false, true,
     "[]"},
    {"ScryfallAloneFails", PriceSources::Scryfall, STORE_OFFERS, SEARCH_FAILS, false, true, "null"},
    {"StoreOffersFirst", PriceSources::StoreThenScryfall, STORE_OFFERS, SEARCH_FINDS, true, false,
     THREE_OFFERS_STORED},
    {"StoreWithoutRowsThenScryfall", PriceSources::StoreThenScryfall, STORE_NO_ROWS, SEARCH_FINDS,
     true, true, SEARCH_STORED},
    {"StoreFailsThenScryfall", PriceSources::StoreThenScryfall, STORE_FAILS, SEARCH_FINDS, true,
     true, SEARCH_STORED},
    {"StoreFailsAndNoMatch", PriceSources::StoreThenScryfall, STORE_FAILS, SEARCH_NO_MATCH, true,
     true, "[]"},
    {"StoreEmptyStandsWhenScryfallFails", PriceSources::StoreThenScryfall, STORE_NO_ROWS,
     SEARCH_FAILS, true, true, "[]"},
    {"BothFail", PriceSources::StoreThenScryfall, STORE_FAILS, SEARCH_FAILS, true, true, "null"},
};

class Sources : public SearchTest, public testing::WithParamInterface<SourcesCase> {};

TEST_P(Sources, AskInOrderAndCacheTheListForADay) {
    const auto& row = GetParam();
    store_.SetHandler([&](const RecordedRequest&) { return row.StoreAnswer; });
    scryfall_.SetHandler([&](const RecordedRequest& r) {
        return r.Target.starts_with("/cards/search") ? row.SearchAnswer
                                                     : Reply::Json(CardJson("Card Name"));
    });
    auto services = this->services();
    services.Prices = row.Sources;
    const std::string reply = ask(services, "card name");

    EXPECT_EQ(store_.RequestCount(), row.StoreAsked ? 1u : 0u);
    auto targets = scryfallTargets();
    EXPECT_EQ(targets.front(), "/cards/named?fuzzy=card+name");
    targets.erase(targets.begin());
    EXPECT_EQ(targets, row.SearchAsked ? std::vector<std::string>{SEARCH_TARGET}
                                       : std::vector<std::string>{});

    testsupport::RedisCli cli(redis_.Port());
    const auto stored = cli.Run({"GET", "Card Name"}).Text;
    if (row.Stored.ends_with(',')) {
        EXPECT_TRUE(stored.starts_with(row.Stored)) << stored;
    } else {
        EXPECT_EQ(stored, row.Stored);
    }
    EXPECT_GT(cli.Run({"TTL", "Card Name"}).Integer, 86390);
    if (row.Stored == SEARCH_STORED) {
        EXPECT_EQ(reply, SEARCH_REPLY);
    } else if (row.Stored == "[]" || row.Stored == "null") {
        EXPECT_EQ(reply, NoOffersReply("Card Name"));
    } else {
        EXPECT_EQ(reply, OffersReply("Card Name"));
    }

    // The next question is answered from the cache, whichever source filled it.
    EXPECT_EQ(ask(services, "card name", 43), reply);
    EXPECT_EQ(store_.RequestCount(), row.StoreAsked ? 1u : 0u);
    EXPECT_EQ(scryfallTargets().size(), row.SearchAsked ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(All, Sources, testing::ValuesIn(SOURCES_CASES), testsupport::CaseName());

// The dialogue with the name cache on, kept for two hours.
class NameCache : public SearchTest {
protected:
    explicit NameCache(testsupport::SearchRigOptions options = {}) : SearchTest(options) {
        cached_.NameCacheTtl = std::chrono::hours(2);
        cached_.Scryfall.HoldAfter429 = std::chrono::milliseconds(20);
    }

    long long ttl(const std::string& key) {
        return testsupport::RedisCli(redis_.Port()).Run({"TTL", key}).Integer;
    }

    Services cached_ = services();
};

TEST_F(NameCache, OffByDefault) {
    EXPECT_TRUE(ask("card name").ends_with(OfferLines()));
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"EXISTS", "cardbot:name:fuzzy:card name"}).Integer, 0);
}

// A resolved name is kept under the text or the set and number exactly as the user typed them,
// and answers the same question without Scryfall for as long as the setting says.
TEST_F(NameCache, KeepsResolvedNamesUnderWhatWasTyped) {
    scryfall_.SetHandler([](const RecordedRequest& r) {
        return Reply::Json(
            CardJson(r.Target.starts_with("/cards/named") ? "Card Name" : "Costly Plunder"));
    });
    const std::string byName = ask(cached_, "card  Name ");
    const std::string byId = ask(cached_, "!s XLN 96 extra");
    EXPECT_TRUE(byName.starts_with("Оригинальное название: Card Name\n")) << byName;
    EXPECT_TRUE(byId.starts_with("Оригинальное название: Costly Plunder\n")) << byId;
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"GET", "cardbot:name:fuzzy:card  Name "}).Text, "Card Name");
    EXPECT_EQ(cli.Run({"GET", "cardbot:name:id:XLN/96"}).Text, "Costly Plunder");
    EXPECT_GT(ttl("cardbot:name:fuzzy:card  Name "), 7190);
    EXPECT_LE(ttl("cardbot:name:id:XLN/96"), 7200);

    EXPECT_EQ(ask(cached_, "card  Name ", 43), byName);
    EXPECT_EQ(ask(cached_, "!s XLN 96", 43), byId);
    EXPECT_THAT(scryfallTargets(),
                testing::ElementsAre("/cards/named?fuzzy=card++Name+", "/cards/xln/96"));
    // Another spelling is another key: Scryfall is asked.
    ask(cached_, "card name");
    EXPECT_EQ(scryfallTargets().size(), 3u);
}

// Scryfall's "no such card" is kept too, for an hour at most (the lesser of that and the setting).
TEST_F(NameCache, NoSuchCardIsKeptForAnHourAtMost) {
    scryfall_.SetHandler([](const RecordedRequest&) {
        return Reply::Json(R"({"object":"error","code":"not_found","status":404})", 404);
    });
    EXPECT_EQ(ask(cached_, "asdf"), NOT_FOUND_TEXT);
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"GET", "cardbot:name:fuzzy:asdf"}).Type, 1);  // REDIS_REPLY_STRING
    EXPECT_EQ(cli.Run({"GET", "cardbot:name:fuzzy:asdf"}).Text, "");
    EXPECT_GT(ttl("cardbot:name:fuzzy:asdf"), 3590);
    EXPECT_LE(ttl("cardbot:name:fuzzy:asdf"), 3600);
    EXPECT_EQ(ask(cached_, "asdf"), NOT_FOUND_TEXT);
    EXPECT_EQ(scryfall_.RequestCount(), 1u);
    EXPECT_TRUE(store_.Requests().empty());

    auto brief = cached_;
    brief.NameCacheTtl = std::chrono::seconds(60);
    EXPECT_EQ(ask(brief, "!s xln 12344"), NOT_FOUND_TEXT);
    EXPECT_LE(ttl("cardbot:name:id:xln/12344"), 60);
}

struct FailureCase {
    const char* Name;
    Reply Answer;
    bool Holds = false;  // never answers: the client's bound (HOLDING_PEER_BOUND) ends the lookup
};

// Lookups that failed say nothing about the card: the member is told to ask later, not that the
// card does not exist, and nothing is kept, so the next question asks again.
const FailureCase FAILURE_CASES[] = {
    {"Unavailable", Reply::Json(R"({"object":"error","code":"unavailable","status":503})", 503)},
    {"RefusedFourTimes",
     Reply::Json(R"({"object":"error","code":"rate_limited","status":429})", 429)},
    {"ClosedMidBody", Reply::Json(CardJson("Card Name")).WithAction(Reply::Mode::CloseMidBody)},
    {"NoAnswerWithinTheBound",
     Reply::Json(CardJson("Card Name")).WithAction(Reply::Mode::NeverAnswer), true},
    {"HtmlPage", Reply::Text("<html>Bad Gateway</html>", 502)},
    // Scryfall's error object, but not its word that the card does not exist.
    {"BadRequest", Reply::Json(R"({"object":"error","code":"bad_request","status":400})", 400)},
};

class FailedLookup : public NameCache, public testing::WithParamInterface<FailureCase> {
protected:
    FailedLookup()
        : NameCache({.RequestTimeout = GetParam().Holds
                                           ? std::optional(testsupport::HOLDING_PEER_BOUND)
                                           : std::nullopt}) {}
};

TEST_P(FailedLookup, IsUnavailableAndNeverKept) {
    scryfall_.SetHandler([](const RecordedRequest&) { return GetParam().Answer; });
    EXPECT_EQ(ask(cached_, "card name"), UNAVAILABLE_TEXT);
    const auto sends = scryfall_.RequestCount();
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"EXISTS", "cardbot:name:fuzzy:card name"}).Integer, 0);

    scryfall_.SetHandler([](const RecordedRequest&) { return Reply::Json(CardJson("Card Name")); });
    EXPECT_TRUE(ask(cached_, "card name").ends_with(OfferLines()));
    EXPECT_EQ(scryfall_.RequestCount(), sends + 1);
}

INSTANTIATE_TEST_SUITE_P(All, FailedLookup, testing::ValuesIn(FAILURE_CASES),
                         testsupport::CaseName());

TEST_F(NameCache, WithoutRedisEveryNameIsLookedUp) {
    redis_.Stop();
    EXPECT_TRUE(ask(cached_, "card name").ends_with(OfferLines()));
    EXPECT_TRUE(ask(cached_, "card name").ends_with(OfferLines()));
    EXPECT_EQ(scryfall_.RequestCount(), 2u);
}

// A 429 with Retry-After: the lookup waits it out, is sent again and the user gets the card.
TEST_F(SearchTest, ARefusedLookupIsSentAgainAndAnswered) {
    bool refused = false;
    scryfall_.SetHandler([&refused](const RecordedRequest&) {
        if (std::exchange(refused, true)) return Reply::Json(CardJson("Card Name"));
        Reply reply = Reply::Json(R"({"object":"error","code":"rate_limited","status":429})", 429);
        reply.Headers.emplace_back("Retry-After", "1");
        return reply;
    });
    EXPECT_EQ(ask("card name"), OffersReply("Card Name"));
    EXPECT_EQ(scryfall_.RequestCount(), 2u);
}

TEST_F(SearchTest, FourRefusalsInARowAreUnavailable) {
    scryfall_.SetHandler([](const RecordedRequest&) {
        return Reply::Json(R"({"object":"error","code":"rate_limited","status":429})", 429);
    });
    auto services = this->services();
    services.Scryfall.HoldAfter429 = std::chrono::milliseconds(20);
    EXPECT_EQ(ask(services, "card name"), UNAVAILABLE_TEXT);
    EXPECT_EQ(scryfall_.RequestCount(), 4u);
    EXPECT_TRUE(store_.Requests().empty());
}

// The dialogue's answers that are not prices: what a message asks before any lookup (help, a
// chat mention, a button's payload), and a name that matches several cards.
class Dialogue : public NameCache {
protected:
    Dialogue() {
        cached_.GroupId = 77;
        scryfall_.SetHandler([](const RecordedRequest& r) {
            if (r.Target.starts_with("/cards/autocomplete")) return Reply::Json(SUGGESTED);
            if (r.Target.starts_with("/cards/named?fuzzy=aust")) return Reply::Json(AMBIGUOUS, 404);
            return Reply::Json(CardJson("Card Name"));
        });
    }

    // Runs the dialogue for one message and gives the one messages.send it made.
    RecordedRequest sent(UserMessage message) {
        const auto before = vk_.RequestCount();
        MessageRequest req = testsupport::MessageNew({}, 0);
        req.Object = std::move(message);
        testsupport::RunTask(context_, handleSearch(std::move(req), cached_));
        const auto requests = vk_.Requests();
        EXPECT_EQ(requests.size(), before + 1) << "exactly one reply per message";
        return requests.size() == before + 1 ? requests.back() : RecordedRequest{};
    }

    static constexpr auto AMBIGUOUS =
        R"({"object":"error","code":"not_found","type":"ambiguous","status":404,)"
        R"("details":"Too many cards match ambiguous name “aust”."})";
    static constexpr auto SUGGESTED =
        R"({"object":"catalog","total_values":6,"data":["Austere Command","Auspicious Ancestor",)"
        R"("Auspicious Arrival","Delver of Secrets // Insectile Aberration","Austere Surveyor",)"
        R"("Faustian Bargain"]})";
    const std::vector<std::string> shown_ = {
        "Austere Command", "Auspicious Ancestor", "Auspicious Arrival",
        "Delver of Secrets // Insectile Aberration", "Austere Surveyor"};
};

struct AskCase {
    const char* Name;
    std::string Text;
    std::string Payload;
    std::string Reply;  // "": the card's price reply
    std::vector<std::string> Lookups;
};

const AskCase ASK_CASES[] = {
    {"Help", "Помощь", "", std::string(HELP_TEXT), {}},
    {"StartButton", "Start", R"({"command":"start"})", std::string(HELP_TEXT), {}},
    {"Mention", "[club77|@cards], card name", "", "", {"/cards/named?fuzzy=card+name"}},
    {"MentionAlone", "[club77|@cards]", "", std::string(HELP_TEXT), {}},
    {"MentionOfAnother",
     "[club78|@other] card name",
     "",
     "",
     {"/cards/named?fuzzy=%5Bclub78%7C%40other%5D+card+name"}},
    {"MentionThenCommand", "[club77|@cards] !s XLN 96", "", "", {"/cards/xln/96"}},
    {"SuggestionButton",
     "Delver of Secrets",
     R"({"card":"Delver of Secrets // Insectile Aberration"})",
     "",
     {"/cards/named?fuzzy=Delver+of+Secrets+%2F%2F+Insectile+Aberration"}},
};

class Asking : public Dialogue, public testing::WithParamInterface<AskCase> {};

TEST_P(Asking, LooksUpOnlyWhatTheMessageNames) {
    const auto& row = GetParam();
    const auto request = sent({.Body = row.Text, .UserId = 5, .Payload = row.Payload});
    EXPECT_EQ(QueryValue(request.Target, "message"),
              row.Reply.empty() ? OffersReply("Card Name") : row.Reply);
    EXPECT_EQ(scryfallTargets(), row.Lookups);
    // The help text is no name: nothing of it is kept.
    if (row.Lookups.empty()) {
        EXPECT_EQ(testsupport::RedisCli(redis_.Port()).Run({"DBSIZE"}).Integer, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(All, Asking, testing::ValuesIn(ASK_CASES), testsupport::CaseName());

// A name that matches several cards: the first five names of Scryfall's suggestions for it, one a
// line, and the same names as buttons when the member's client shows inline keyboards. Nothing
// is kept: neither name cache nor price cache has anything to say about it.
TEST_F(Dialogue, AnAmbiguousNameIsAnsweredWithSuggestions) {
    for (const bool buttons : {false, true}) {
        SCOPED_TRACE(buttons ? "buttons" : "text");
        const auto request = sent({.Body = "aust", .UserId = 5, .InlineKeyboard = buttons});
        EXPECT_EQ(QueryValue(request.Target, "message"), suggestionsText(shown_));
        EXPECT_EQ(QueryValue(request.Target, "keyboard"),
                  buttons ? suggestionsKeyboard(shown_) : "<absent>");
        EXPECT_EQ(QueryValue(request.Target, "v"), buttons ? "5.131" : "5.95");
    }
    EXPECT_THAT(scryfallTargets(),
                testing::ElementsAre("/cards/named?fuzzy=aust", "/cards/autocomplete?q=aust",
                                     "/cards/named?fuzzy=aust", "/cards/autocomplete?q=aust"));
    EXPECT_TRUE(store_.Requests().empty());
    EXPECT_EQ(testsupport::RedisCli(redis_.Port()).Run({"DBSIZE"}).Integer, 0);
}

// VK refusing the keyboard (error 911) costs the member the buttons, not the answer.
TEST_F(Dialogue, ARefusedKeyboardStillLeavesTheSuggestions) {
    vk_.SetHandler([](const RecordedRequest& r) {
        return QueryValue(r.Target, "keyboard") == "<absent>"
                   ? testsupport::VkAccepted()
                   : testsupport::VkError(911, "Keyboard format is invalid");
    });
    MessageRequest req = testsupport::MessageNew("aust", 5);
    req.Object.InlineKeyboard = true;
    testsupport::RunTask(context_, handleSearch(std::move(req), cached_));
    const auto requests = vk_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(QueryValue(requests[0].Target, "keyboard"), "<absent>");
    EXPECT_EQ(QueryValue(requests[1].Target, "keyboard"), "<absent>");
    EXPECT_EQ(QueryValue(requests[1].Target, "message"), suggestionsText(shown_));
    EXPECT_EQ(QueryValue(requests[1].Target, "random_id"),
              QueryValue(requests[0].Target, "random_id"));
}

// Suggestions that cannot be had (the autocomplete failing) leave the member told to be more
// precise, without names.
TEST_F(Dialogue, AnAmbiguousNameWithoutSuggestions) {
    scryfall_.SetHandler([](const RecordedRequest& r) {
        if (r.Target.starts_with("/cards/autocomplete")) {
            return Reply::Json(R"({"object":"error","code":"unavailable","status":503})", 503);
        }
        return Reply::Json(AMBIGUOUS, 404);
    });
    const auto request = sent({.Body = "aust", .UserId = 5, .InlineKeyboard = true});
    EXPECT_EQ(QueryValue(request.Target, "message"), AMBIGUOUS_WITHOUT_NAMES_TEXT);
    EXPECT_EQ(QueryValue(request.Target, "keyboard"), "<absent>");
}

// The value of one series on the metrics page ("family{labels}"), 0 when it is not there yet.
double series(const std::string& page, const std::string& name) {
    const std::string line = "\n" + name + " ";
    const auto at = page.find(line);
    return at == std::string::npos ? 0 : std::strtod(page.c_str() + at + line.size(), nullptr);
}

// What one question costs on the metrics page: each outside request by service and result, each
// cache lookup, each 429.
TEST_F(NameCache, OutsideRequestsAndCacheLookupsAreCounted) {
    const std::vector<std::string> names = {
        R"(cardbot_outside_requests_total{service="scryfall",result="2xx"})",
        R"(cardbot_outside_requests_total{service="scryfall",result="4xx"})",
        R"(cardbot_outside_requests_total{service="store",result="2xx"})",
        R"(cardbot_outside_requests_total{service="redis",result="ok"})",
        R"(cardbot_outside_requests_total{service="redis",result="nil"})",
        R"(cardbot_outside_request_seconds_count{service="redis"})",
        R"(cardbot_outside_request_seconds_count{service="store"})",
        R"(cardbot_cache_lookups_total{cache="prices",result="hit"})",
        R"(cardbot_cache_lookups_total{cache="prices",result="miss"})",
        R"(cardbot_cache_lookups_total{cache="names",result="hit"})",
        R"(cardbot_cache_lookups_total{cache="names",result="miss"})",
        "cardbot_scryfall_429_total",
    };
    const auto read = [&] {
        const std::string page = platform::metrics::Scrape();
        std::vector<double> values;
        for (const auto& name : names) values.push_back(series(page, name));
        return values;
    };
    bool refused = false;
    scryfall_.SetHandler([&refused](const RecordedRequest&) {
        if (std::exchange(refused, true)) return Reply::Json(CardJson("Card Name"));
        return Reply::Json(R"({"object":"error"})", 429);
    });
    const auto before = read();
    ask(cached_, "card name");  // names: miss, 429, card, set; prices: miss, store, set
    ask(cached_, "card name");  // names: hit; prices: hit
    const auto after = read();
    std::vector<double> grew;
    for (std::size_t i = 0; i < names.size(); ++i) grew.push_back(after[i] - before[i]);
    // Redis: 4 GETs (2 missed), 2 SETs.
    EXPECT_EQ(grew, (std::vector<double>{1, 1, 1, 4, 2, 6, 1, 1, 1, 1, 1, 1}));
}

// The time to a reply runs from the event's acceptance, not from the search's start, and counts
// replies VK took only: one refused, or of an event whose acceptance is unknown, is not counted.
TEST_F(SearchTest, TheTimeToAReplyIsCountedFromTheAcceptanceForRepliesVkTook) {
    const auto read = [] {
        const std::string page = platform::metrics::Scrape();
        return std::pair{series(page, "cardbot_reply_latency_seconds_count"),
                         series(page, R"(cardbot_reply_latency_seconds_bucket{le="1"})")};
    };
    const auto run = [&](std::chrono::steady_clock::time_point accepted) {
        auto request = testsupport::MessageNew("card name", 42);
        request.Accepted = accepted;
        testsupport::RunTask(context_, handleSearch(std::move(request), services_));
    };
    const auto before = read();
    // Accepted 2 s ago (waiting in a queue, say): above the 1 s bucket however fast the search.
    run(std::chrono::steady_clock::now() - std::chrono::seconds(2));
    const auto taken = read();
    EXPECT_EQ(taken.first, before.first + 1);
    EXPECT_EQ(taken.second, before.second);

    run({});
    vk_.SetHandler(
        [](const RecordedRequest&) { return testsupport::VkError(15, "Access denied"); });
    run(std::chrono::steady_clock::now());
    EXPECT_EQ(read(), taken);

    // The Acceptance stamps what an intake hands it with its admission.
    vk_.SetHandler([](const RecordedRequest&) { return Reply::Json(R"({"response":1})"); });
    Acceptance acceptance(nullptr, 10, SearchWith(services_));
    auto ticket = acceptance.Admit();
    ASSERT_TRUE(ticket);
    testsupport::RunTask(context_, acceptance.Run(std::move(*ticket),
                                                  testsupport::MessageNew("card name", 42), false));
    EXPECT_EQ(read().first, taken.first + 1);
}
}  // namespace
}  // namespace vk::detail
