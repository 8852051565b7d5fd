#include "cardsinfo/names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cardsinfo/scryfall_request.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/limiter.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"
#include "support/run.hpp"
#include "support/test_clock.hpp"
#include "support/turn_log.hpp"
#include "version.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using testing::ElementsAre;
using testing::Pair;
using testsupport::PrintTo;
using testsupport::TestClock;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto CARD = R"({"object":"card","name":"Costly Plunder","layout":"normal"})";

// Fake Scryfall over real TLS with the test CA, the client and limiter the bot runs with (bounds
// and intervals shortened where a test waits for them).
class NamesTest : public testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> lookup) {
        return testsupport::RunTask(context_, std::move(lookup));
    }

    const std::string caFile_ = fakes::TrustTestCa();  // first: the client below reads it
    asio::io_context context_;
    FakeServer server_{{.Tls = true}, [](const RecordedRequest&) { return Reply::Json(CARD); }};
    http::Client http_{{.RequestTimeout = 1s}};
    platform::limits::Limiter limiter_{cardsinfo::ScryfallLimits(1ms, 1ms)};
    cardsinfo::Scryfall scryfall_{http_, limiter_, server_.Origin()};
};

TEST_F(NamesTest, SendsUserAgentAndAcceptAndNothingElse) {
    EXPECT_EQ(run(cardsinfo::GetOriginalName(scryfall_, "costly plunder")), "Costly Plunder");
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].RequestLine(), "GET /cards/named?fuzzy=costly+plunder HTTP/1.1");
    EXPECT_THAT(requests[0].Headers,
                ElementsAre(Pair("Host", server_.HostPort()),
                            Pair("User-Agent", "cardbot/" + std::string(build::VERSION)),
                            Pair("Accept", "application/json;q=0.9,*/*;q=0.8")));
}

struct CardIdCase {
    const char* Name;
    std::string Set;
    std::string Number;
    std::string Target;
};

// The path-segment escaping has its table in escape_test.cpp; the rows here show what the
// lookup adds (lower-casing the set alone) and what the URL keeps on its way to the server:
// delimiters and dot segments escaped, an empty segment kept.
const CardIdCase CARD_ID_CASES[] = {
    {"OnlySetIsLowerCased", "XYZ", "12A", "/cards/xyz/12A"},
    {"UnicodeLowerCase", "\xCE\xA3\xD0\x94", "1", "/cards/%CF%83%D0%B4/1"},  // ΣД to σд
    {"DelimitersStayInTheirSegment", "a/b?c#d%e", "1/2", "/cards/a%2Fb%3Fc%23d%25e/1%2F2"},
    {"EmptySet", "", "5", "/cards//5"},
    {"DotSegmentsStay", "..", ".", "/cards/%2E%2E/%2E"},
};

class CardIdLookup : public NamesTest, public testing::WithParamInterface<CardIdCase> {};

TEST_P(CardIdLookup, RequestsOneSegmentEach) {
    const auto& row = GetParam();
    EXPECT_EQ(run(cardsinfo::GetNameByCardId(scryfall_, row.Set, row.Number)), "Costly Plunder");
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].Target, row.Target);
}

INSTANTIATE_TEST_SUITE_P(All, CardIdLookup, testing::ValuesIn(CARD_ID_CASES),
                         testsupport::CaseName());

struct FuzzyCase {
    const char* Name;
    std::string Text;
    std::string Target;
};

// The query-component escaping has its table in escape_test.cpp (a space on the wire is in
// SendsUserAgentAndAcceptAndNothingElse); these rows show it reaching the server.
const FuzzyCase FUZZY_CASES[] = {
    {"Cyrillic", "Шок 2", "/cards/named?fuzzy=%D0%A8%D0%BE%D0%BA+2"},
    {"QueryDelimiters", "a+b&c=d#e", "/cards/named?fuzzy=a%2Bb%26c%3Dd%23e"},
    {"Empty", "", "/cards/named?fuzzy="},
};

class FuzzyLookup : public NamesTest, public testing::WithParamInterface<FuzzyCase> {};

TEST_P(FuzzyLookup, SendsTheEscapedText) {
    EXPECT_EQ(run(cardsinfo::GetOriginalName(scryfall_, GetParam().Text)), "Costly Plunder");
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].Target, GetParam().Target);
}

INSTANTIATE_TEST_SUITE_P(All, FuzzyLookup, testing::ValuesIn(FUZZY_CASES), testsupport::CaseName());

// What a lookup makes of an answer: a name, Scryfall's word that there is no such card (which the
// name cache keeps), or a failure (which it never keeps).
enum class Outcome { Found, NoSuchCard, Failed };

struct AnswerCase {
    const char* Name;
    Reply Answer;
    Outcome Want;
    std::string WantName = "";
};

// What comes back over the wire, whatever its status, decides the name; only a 404 that is one of
// Scryfall's error objects says the card does not exist.
const AnswerCase ANSWER_CASES[] = {
    {"ErrorStatusThatNamesACard", Reply::Json(R"({"name":"Found Anyway"})", 404), Outcome::Found,
     "Found Anyway"},
    {"TransformCard", Reply::Json(R"({"name":"Front // Back","layout":"transform"})"),
     Outcome::Found, "Front | Back"},
    {"NotFoundObject",
     Reply::Json(R"({"object":"error","code":"not_found","status":404,"details":"No card"})", 404),
     Outcome::NoSuchCard},
    {"ErrorObjectWithAnotherStatus",
     Reply::Json(R"({"object":"error","code":"unavailable","status":503})", 503), Outcome::Failed},
    {"NotFoundPageOfAProxy", Reply::Text("<html><body>404 Not Found</body></html>", 404),
     Outcome::Failed},
    {"HtmlPage", Reply::Text("<html><body><h1>502 Bad Gateway</h1></body></html>", 502),
     Outcome::Failed},
    {"TruncatedJson", Reply::Json(R"({"object":"card","name":"Costly Plunder","lay)"),
     Outcome::Failed},
    {"ClosedMidBody", Reply::Json(CARD).WithAction(Reply::Mode::CloseMidBody), Outcome::Failed},
    {"NoAnswerWithinTheBound", Reply::Json(CARD).WithAction(Reply::Mode::NeverAnswer),
     Outcome::Failed},
    {"RedirectFollowed", Reply::Redirect("/cards/xln/96"), Outcome::Found, "Costly Plunder"},
};

class LookupAnswer : public NamesTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(LookupAnswer, GivesTheNameNoSuchCardOrAFailure) {
    const auto& row = GetParam();
    server_.SetHandler([&](const RecordedRequest& request) {
        return request.Target == "/cards/xln/96" ? Reply::Json(CARD) : row.Answer;
    });
    const std::string url = server_.Origin() + "/cards/named?fuzzy=x";
    const auto found = run(cardsinfo::LookUpCardByUrl(scryfall_, url));
    switch (row.Want) {
        case Outcome::Found:
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_EQ(*found, row.WantName);
            break;
        case Outcome::NoSuchCard:
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), platform::Errc::NotFound);
            break;
        case Outcome::Failed:
            ASSERT_FALSE(found);
            EXPECT_NE(found.error(), platform::Errc::NotFound) << found.error().message();
            break;
    }
    // The text the dialogue gets: the name, or "" for anything else.
    EXPECT_EQ(run(cardsinfo::GetCardByUrl(scryfall_, url)), row.WantName);
    // What the dialogue answers: the card, "not found", or "unavailable, ask again later".
    using CardOutcome = cardsinfo::CardLookup::Outcome;
    const CardOutcome want = row.Want == Outcome::Found        ? CardOutcome::Found
                             : row.Want == Outcome::NoSuchCard ? CardOutcome::NotFound
                                                               : CardOutcome::Unavailable;
    const auto lookup = cardsinfo::CardLookup::Of(found);
    EXPECT_EQ(lookup.What, want);
    EXPECT_EQ(lookup.CardName, row.WantName);
}

INSTANTIATE_TEST_SUITE_P(All, LookupAnswer, testing::ValuesIn(ANSWER_CASES),
                         testsupport::CaseName());

// Scryfall's real error objects: the not-found ones (a card id, a fuzzy name, an ambiguous one)
// say there is no such card; a refused query does not.
TEST_F(NamesTest, RealErrorDocuments) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    const std::pair<const char*, bool> documents[] = {
        {"error_404_not_found_cards_xln_12344.json", true},
        {"error_404_not_found_named_fuzzy_asdf.json", true},
        {"error_404_ambiguous_named_fuzzy_aust.json", true},
        {"error_400_bad_request_search_mm123_with_warnings.json", false},
    };
    for (const auto& [file, noSuchCard] : documents) {
        const std::string body =
            testsupport::ReadFile(testsupport::Fixtures() + "/scryfall/" + file);
        ASSERT_FALSE(body.empty()) << file;
        const unsigned status = noSuchCard ? 404 : 400;
        server_.SetHandler([&](const RecordedRequest&) { return Reply::Json(body, status); });
        const auto found = run(cardsinfo::LookUpNameByCardId(scryfall_, "xln", "12344"));
        ASSERT_FALSE(found) << file;
        EXPECT_EQ(found.error() == platform::Errc::NotFound, noSuchCard) << file;
    }
}

TEST_F(NamesTest, UnreachableServiceGivesNoName) {
    cardsinfo::Scryfall nowhere{http_, limiter_, "https://127.0.0.1:1"};
    const auto found = run(cardsinfo::LookUpOriginalName(nowhere, "x"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), platform::Errc::Transport);
    EXPECT_EQ(run(cardsinfo::GetOriginalName(nowhere, "x")), "");
}

// The names Scryfall's autocomplete gives for a text, as its Catalog object holds them.
std::string catalog(const std::vector<std::string>& names) {
    std::string body =
        R"({"object":"catalog","uri":"https://api.scryfall.com/cards/autocomplete",)";
    body += R"("total_values":)" + std::to_string(names.size()) + R"(,"data":[)";
    for (std::size_t i = 0; i < names.size(); ++i) body += (i > 0 ? ",\"" : "\"") + names[i] + "\"";
    return body + "]}";
}

const std::vector<std::string> AUST_NAMES = {
    "Austere Command",  "Auspicious Ancestor", "Auspicious Arrival", "Auspicious Starrix",
    "Austere Surveyor", "Faustian Bargain",    "Exhaustion"};

struct SuggestionCase {
    const char* Name;
    Reply Autocomplete;
    std::vector<std::string> Want;
};

// A name that matches several cards (Scryfall's real answer to "aust") is answered with the
// first five names of the autocomplete for the same text; an autocomplete that fails, or answers
// anything but a catalog of names, leaves it ambiguous without names.
const SuggestionCase SUGGESTION_CASES[] = {
    {"FirstFive", Reply::Json(catalog(AUST_NAMES)),
     std::vector<std::string>(AUST_NAMES.begin(), AUST_NAMES.begin() + 5)},
    {"Fewer",
     Reply::Json(catalog({"Austere Command", "Austere Surveyor"})),
     {"Austere Command", "Austere Surveyor"}},
    {"EmptyCatalog", Reply::Json(catalog({})), {}},
    {"NameThatIsNoText", Reply::Json(R"({"object":"catalog","data":["Austere Command",7]})"), {}},
    {"ListObject", Reply::Json(R"({"object":"list","data":["Austere Command"]})"), {}},
    {"Unavailable",
     Reply::Json(R"({"object":"error","code":"unavailable","status":503})", 503),
     {}},
    {"Closed", Reply::Json(catalog(AUST_NAMES)).WithAction(Reply::Mode::CloseMidBody), {}},
};

class Suggestions : public NamesTest, public testing::WithParamInterface<SuggestionCase> {};

TEST_P(Suggestions, FollowAnAmbiguousName) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    const std::string ambiguous = testsupport::ReadFile(
        testsupport::Fixtures() + "/scryfall/error_404_ambiguous_named_fuzzy_aust.json");
    server_.SetHandler([&](const RecordedRequest& r) {
        return r.Target.starts_with("/cards/autocomplete") ? GetParam().Autocomplete
                                                           : Reply::Json(ambiguous, 404);
    });
    const auto found = run(cardsinfo::FindCardByName(scryfall_, "aust Ё"));
    EXPECT_EQ(found.What, cardsinfo::CardLookup::Outcome::Ambiguous);
    EXPECT_EQ(found.CardName, "");
    EXPECT_EQ(found.Candidates, GetParam().Want);
    std::vector<std::string> targets;
    for (const auto& r : server_.Requests()) targets.push_back(r.Target);
    EXPECT_THAT(targets,
                ElementsAre("/cards/named?fuzzy=aust+%D0%81", "/cards/autocomplete?q=aust+%D0%81"));
}

INSTANTIATE_TEST_SUITE_P(All, Suggestions, testing::ValuesIn(SUGGESTION_CASES),
                         testsupport::CaseName());

// Only Scryfall's "ambiguous" asks for suggestions: its plain "no such card" does not.
TEST_F(NamesTest, NoSuchCardAsksForNoSuggestions) {
    server_.SetHandler([](const RecordedRequest&) {
        return Reply::Json(R"({"object":"error","code":"not_found","status":404})", 404);
    });
    const auto found = run(cardsinfo::FindCardByName(scryfall_, "asdf"));
    EXPECT_EQ(found.What, cardsinfo::CardLookup::Outcome::NotFound);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

// A limiter without Scryfall's limits would let lookups go unpaced, or fail every one of them: a
// wiring mistake, which stops the process where the client is made, before any request.
TEST_F(NamesTest, AClientOnALimiterWithoutScryfallsLimitsStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the fake's threads run
    platform::limits::Limiter vkOnly({{"vk-send", 1ms}});
    platform::limits::Limiter withoutSearch({{"scryfall", 1ms}});
    EXPECT_DEATH(cardsinfo::Scryfall(http_, vkOnly, server_.Origin()),
                 "the Scryfall client needs a limiter with the limits scryfall\n");
    EXPECT_DEATH(cardsinfo::Scryfall(http_, withoutSearch, server_.Origin()),
                 "the Scryfall client needs a limiter with the limits scryfall, scryfall-search");
    EXPECT_EQ(server_.RequestCount(), 0u);
}

struct EndpointCase {
    const char* Name;
    std::string_view Url;
    bool Search;
};

// Scryfall's four endpoints with the 2-a-second limit, and the paths that only look like them.
const EndpointCase ENDPOINT_CASES[] = {
    {"Named", "https://api.scryfall.com/cards/named?fuzzy=x", true},
    {"Search", "https://api.scryfall.com/cards/search?q=%21%22x%22&unique=prints", true},
    {"Random", "https://api.scryfall.com/cards/random", true},
    {"Collection", "https://api.scryfall.com/cards/collection", true},
    {"BeneathOne", "https://127.0.0.1:4443/cards/named/x", true},
    {"CardById", "https://api.scryfall.com/cards/xln/96", false},
    {"SetCodeThatStartsLikeOne", "https://api.scryfall.com/cards/namedx/1", false},
    {"EndpointInTheQuery", "https://api.scryfall.com/cards/xln/96?x=/cards/named", false},
    {"Sets", "https://api.scryfall.com/sets/xln", false},
    {"Autocomplete", "https://api.scryfall.com/cards/autocomplete?q=aust", false},
};

class Endpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoint, TakesTheSearchLimitOrNot) {
    EXPECT_EQ(cardsinfo::detail::needsSearchLimit(GetParam().Url), GetParam().Search);
}

INSTANTIATE_TEST_SUITE_P(All, Endpoint, testing::ValuesIn(ENDPOINT_CASES), testsupport::CaseName());

struct RetryAfterCase {
    const char* Name;
    std::string_view Value;
    std::optional<std::chrono::seconds> Want;
};

const RetryAfterCase RETRY_AFTER_CASES[] = {
    {"Seconds", "1", 1s},
    {"Zero", "0", 0s},
    {"Blanks", " \t30 ", 30s},
    {"AtTheCap", "120", 120s},
    {"OverTheCap", "121", 120s},
    {"FarOverTheCap", "99999999999999999999999", 120s},
    {"Absent", "", std::nullopt},
    {"HttpDate", "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    {"Fraction", "1.5", std::nullopt},
    {"Negative", "-1", std::nullopt},
    {"Unit", "5s", std::nullopt},
};

class RetryAfter : public testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfter, GivesTheHoldOrNothing) {
    EXPECT_EQ(cardsinfo::detail::retryAfter(GetParam().Value), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, RetryAfter, testing::ValuesIn(RETRY_AFTER_CASES),
                         testsupport::CaseName());

// When a request reached the fake on the limiter's test clock, as its handler saw it. The clock
// moves only while no request is on its way (see settledAt), so this is the time its turn was
// given.
struct Arrival {
    Clock::time_point At;
    std::string Target;
};
using Arrivals = testsupport::TurnLog<Arrival>;

asio::awaitable<void> lookUpInto(const cardsinfo::Scryfall& scryfall, bool byName, std::string text,
                                 std::vector<std::string>& names) {
    if (byName) {
        names.push_back(co_await cardsinfo::GetOriginalName(scryfall, std::move(text)));
    } else {
        names.push_back(co_await cardsinfo::GetNameByCardId(scryfall, "xln", std::move(text)));
    }
}

asio::awaitable<void> findInto(const cardsinfo::Scryfall& scryfall, std::string text,
                               std::optional<cardsinfo::CardLookup>& found) {
    found = co_await cardsinfo::FindCardByName(scryfall, std::move(text));
}

// No request under way: each of the `lookups` is done or waits for its turn (every request
// takes a turn of the first limit).
auto settledAt(const platform::limits::Limiter& limiter, const std::vector<std::string>& names,
               std::size_t lookups) {
    return [&limiter, &names, lookups] {
        return limiter.Figures()[0].Queued + names.size() == lookups;
    };
}

// Scryfall's limits at the bot's intervals (100 ms, and 500 ms for the search endpoints) on a
// test clock, and when each request arrived on it.
class PacedNames : public NamesTest {
protected:
    // Each request's arrival is noted, then `answer` answers it.
    void answerWith(std::function<Reply(const RecordedRequest&)> answer) {
        server_.SetHandler([this, answer = std::move(answer)](const RecordedRequest& r) {
            arrivals_.Add({clock_->Now(), r.Target});
            return answer(r);
        });
    }

    const std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
    platform::limits::Limiter pacedLimits_{cardsinfo::ScryfallLimits(100ms, 500ms), clock_};
    cardsinfo::Scryfall paced_{http_, pacedLimits_, server_.Origin()};
    Arrivals arrivals_;
};

// Fuzzy lookups and lookups by number asked all at once: every request goes, in the order asked,
// the fuzzy ones (Scryfall's /cards/named, 2 a second) 500 ms apart, and any two at least 100 ms
// apart.
TEST_F(PacedNames, LookupsArePacedByEndpoint) {
    answerWith([](const RecordedRequest&) { return Reply::Json(CARD); });
    ASSERT_EQ(run(cardsinfo::GetNameByCardId(paced_, "xln", "0")), "Costly Plunder");

    std::vector<std::string> names;
    constexpr int EACH = 4;
    for (int i = 0; i < EACH; ++i) {
        asio::co_spawn(context_, lookUpInto(paced_, true, "card " + std::to_string(i), names),
                       testsupport::Rethrow);
        asio::co_spawn(context_, lookUpInto(paced_, false, std::to_string(i + 1), names),
                       testsupport::Rethrow);
    }
    testsupport::RunOnClock(
        context_, *clock_, [&] { return names.size() == 2 * EACH; },
        settledAt(pacedLimits_, names, 2 * EACH));
    EXPECT_EQ(names, std::vector<std::string>(2 * EACH, "Costly Plunder"));

    struct Want {
        Clock::duration At;
        std::string Target;
    };
    // A fuzzy lookup waits for the one before it, a lookup by number only for the request
    // before it.
    const std::vector<Want> want = {
        {0ms, "/cards/xln/0"},    {100ms, "/cards/named?fuzzy=card+0"},
        {200ms, "/cards/xln/1"},  {600ms, "/cards/named?fuzzy=card+1"},
        {700ms, "/cards/xln/2"},  {1100ms, "/cards/named?fuzzy=card+2"},
        {1200ms, "/cards/xln/3"}, {1600ms, "/cards/named?fuzzy=card+3"},
        {1700ms, "/cards/xln/4"},
    };
    const auto seen = arrivals_.Turns();
    ASSERT_EQ(seen.size(), want.size()) << "every lookup reached Scryfall once";
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].Target, want[i].Target) << "request " << i;
        EXPECT_EQ(seen[i].At - TestClock::START, want[i].At) << seen[i].Target;
    }
}

// The autocomplete is not one of Scryfall's search endpoints: it waits for the general limit
// only, so that suggestions come 100 ms after the fuzzy lookup, not 500 ms.
TEST_F(PacedNames, SuggestionsArePacedByTheGeneralLimitOnly) {
    answerWith([](const RecordedRequest& r) {
        if (r.Target.starts_with("/cards/autocomplete")) {
            return Reply::Json(catalog({"Austere Command"}));
        }
        return Reply::Json(R"({"object":"error","code":"not_found","type":"ambiguous"})", 404);
    });
    std::optional<cardsinfo::CardLookup> found;
    asio::co_spawn(context_, findInto(paced_, "aust", found), testsupport::Rethrow);
    // Settled while the suggestions wait for their turn.
    testsupport::RunOnClock(
        context_, *clock_, [&] { return found.has_value(); },
        [&] { return found.has_value() || pacedLimits_.Figures()[0].Queued == 1; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Candidates, std::vector<std::string>{"Austere Command"});
    const auto seen = arrivals_.Turns();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Target, "/cards/autocomplete?q=aust");
    EXPECT_EQ(seen[1].At - seen[0].At, 100ms);
}

struct HoldCase {
    const char* Name;
    std::string RetryAfter;  // "": no such header
    std::chrono::milliseconds HoldAfter429;
    std::chrono::milliseconds Want;  // the hold
};

// The hold a 429 asks for with Retry-After, and Scryfall's lock-out (made short here) without a
// usable one.
const HoldCase HOLD_CASES[] = {
    {"RetryAfter", "1", 30s, 1000ms},
    {"NoRetryAfter", "", 600ms, 600ms},
    {"RetryAfterAsADate", "Wed, 21 Oct 2015 07:28:00 GMT", 600ms, 600ms},
};

class Refused : public NamesTest, public testing::WithParamInterface<HoldCase> {};

// Three lookups at once, the first refused with a 429: nothing reaches Scryfall during the hold,
// then the refused one is sent again ahead of the two that waited, and every lookup gets its card.
TEST_P(Refused, HoldsEveryRequestBackThenResendsTheRefusedOneFirst) {
    const auto& row = GetParam();
    const auto clock = std::make_shared<TestClock>();
    platform::limits::Limiter limiter(cardsinfo::ScryfallLimits(300ms, 300ms), clock);
    cardsinfo::Scryfall scryfall{http_, limiter, server_.Origin(), row.HoldAfter429};
    Arrivals arrivals;
    bool refused = false;
    server_.SetHandler([&](const RecordedRequest& r) {
        arrivals.Add({clock->Now(), r.Target});
        if (r.Target.ends_with("refused") && !std::exchange(refused, true)) {
            Reply reply =
                Reply::Json(R"({"object":"error","code":"rate_limited","status":429})", 429);
            if (!row.RetryAfter.empty()) reply.Headers.emplace_back("Retry-After", row.RetryAfter);
            return reply;
        }
        return Reply::Json(CARD);
    });
    ASSERT_EQ(run(cardsinfo::GetNameByCardId(scryfall, "xln", "0")), "Costly Plunder");

    std::vector<std::string> names;
    asio::co_spawn(context_, lookUpInto(scryfall, true, "refused", names), testsupport::Rethrow);
    asio::co_spawn(context_, lookUpInto(scryfall, false, "1", names), testsupport::Rethrow);
    asio::co_spawn(context_, lookUpInto(scryfall, true, "other", names), testsupport::Rethrow);
    testsupport::RunOnClock(
        context_, *clock, [&] { return names.size() == 3; }, settledAt(limiter, names, 3));
    EXPECT_EQ(names, std::vector<std::string>(3, "Costly Plunder"));

    const auto seen = arrivals.Turns();
    std::vector<std::string> targets;
    for (const auto& [at, target] : seen) targets.push_back(target);
    ASSERT_THAT(targets, ElementsAre("/cards/xln/0", "/cards/named?fuzzy=refused",
                                     "/cards/named?fuzzy=refused", "/cards/xln/1",
                                     "/cards/named?fuzzy=other"));
    EXPECT_EQ(seen[1].At - seen[0].At, 300ms);
    EXPECT_EQ(seen[2].At - seen[1].At, row.Want);
    EXPECT_EQ(seen[3].At - seen[2].At, 300ms);
    EXPECT_EQ(seen[4].At - seen[3].At, 300ms);
}

INSTANTIATE_TEST_SUITE_P(All, Refused, testing::ValuesIn(HOLD_CASES), testsupport::CaseName());

// Four 429s in a row: the lookup fails after its fourth send (a failure, not "no such card"), and
// the lookups behind it go on once it has.
TEST_F(NamesTest, FourRefusalsInARowFailTheLookup) {
    cardsinfo::Scryfall scryfall{http_, limiter_, server_.Origin(), 50ms};
    server_.SetHandler([](const RecordedRequest& r) {
        if (r.Target.ends_with("refused")) return Reply::Json(R"({"object":"error"})", 429);
        return Reply::Json(CARD);
    });
    const auto refused = run(cardsinfo::LookUpOriginalName(scryfall, "refused"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error(), platform::Errc::NotFound);
    EXPECT_EQ(server_.RequestCount(), 4u);
    EXPECT_EQ(run(cardsinfo::GetOriginalName(scryfall, "other")), "Costly Plunder");
    EXPECT_EQ(server_.RequestCount(), 5u);
}

}  // namespace
