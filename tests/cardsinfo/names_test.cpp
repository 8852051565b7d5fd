#include "cardsinfo/names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/pacer.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using testing::ElementsAre;
using testing::Pair;
using testsupport::PrintTo;
using namespace std::chrono_literals;

constexpr auto CARD = R"({"object":"card","name":"Costly Plunder","layout":"normal"})";

// Fake Scryfall over real TLS with the test CA, the client and pacer the bot runs with (bounds
// shortened where a test waits for them).
class NamesTest : public testing::Test {
protected:
    std::string run(asio::awaitable<std::string> lookup) {
        return testsupport::RunTask(context_, std::move(lookup));
    }

    const std::string caFile_ = fakes::TrustTestCa();  // first: the client below reads it
    asio::io_context context_;
    FakeServer server_{{.Tls = true}, [](const RecordedRequest&) { return Reply::Json(CARD); }};
    http::Client http_{{.RequestTimeout = 1s}};
    platform::limits::Pacer pacer_{context_.get_executor(), 1ms};
    cardsinfo::Scryfall scryfall_{http_, pacer_, server_.Origin()};
};

TEST_F(NamesTest, SendsUserAgentAndAcceptAndNothingElse) {
    EXPECT_EQ(run(cardsinfo::GetOriginalName(scryfall_, "costly plunder")), "Costly Plunder");
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].RequestLine(), "GET /cards/named?fuzzy=costly+plunder HTTP/1.1");
    EXPECT_THAT(requests[0].Headers,
                ElementsAre(Pair("Host", server_.HostPort()),
                            Pair("User-Agent", "cardbot/" CARDBOT_VERSION),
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

struct AnswerCase {
    const char* Name;
    Reply Answer;
    std::string Want;
};

// What comes back over the wire, whatever its status, decides the name.
const AnswerCase ANSWER_CASES[] = {
    {"ErrorStatusThatNamesACard", Reply::Json(R"({"name":"Found Anyway"})", 404), "Found Anyway"},
    {"TransformCard", Reply::Json(R"({"name":"Front // Back","layout":"transform"})"),
     "Front | Back"},
    {"NotFoundObject",
     Reply::Json(R"({"object":"error","code":"not_found","status":404,"details":"No card"})", 404),
     ""},
    {"HtmlPage", Reply::Text("<html><body><h1>502 Bad Gateway</h1></body></html>", 502), ""},
    {"TruncatedJson", Reply::Json(R"({"object":"card","name":"Costly Plunder","lay)"), ""},
    {"ClosedMidBody", Reply::Json(CARD).WithAction(Reply::Mode::CloseMidBody), ""},
    {"NoAnswerWithinTheBound", Reply::Json(CARD).WithAction(Reply::Mode::NeverAnswer), ""},
    {"RedirectFollowed", Reply::Redirect("/cards/xln/96"), "Costly Plunder"},
};

class LookupAnswer : public NamesTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(LookupAnswer, GivesTheNameOrNothing) {
    const auto& row = GetParam();
    server_.SetHandler([&](const RecordedRequest& request) {
        return request.Target == "/cards/xln/96" ? Reply::Json(CARD) : row.Answer;
    });
    EXPECT_EQ(run(cardsinfo::GetCardByUrl(scryfall_, server_.Origin() + "/cards/named?fuzzy=x")),
              row.Want);
}

INSTANTIATE_TEST_SUITE_P(All, LookupAnswer, testing::ValuesIn(ANSWER_CASES),
                         testsupport::CaseName());

TEST_F(NamesTest, RealErrorDocumentGivesNoName) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    const std::string body = testsupport::ReadFile(
        testsupport::Fixtures() + "/scryfall/error_404_not_found_cards_xln_12344.json");
    ASSERT_FALSE(body.empty());
    server_.SetHandler([&](const RecordedRequest&) { return Reply::Json(body, 404); });
    EXPECT_EQ(run(cardsinfo::GetNameByCardId(scryfall_, "xln", "12344")), "");
}

TEST_F(NamesTest, UnreachableServiceGivesNoName) {
    cardsinfo::Scryfall nowhere{http_, pacer_, "https://127.0.0.1:1"};
    EXPECT_EQ(run(cardsinfo::GetOriginalName(nowhere, "x")), "");
}

// Lookups wait for their turn at the pacer before they are sent: with an hour between turns,
// the first goes out and the rest wait until the pacer lets them go. (Order and spacing are the
// pacer's own tests; across connections, arrival order is not something a pacer can promise.)
TEST_F(NamesTest, LookupsWaitForThePacer) {
    auto pacer = std::make_unique<platform::limits::Pacer>(context_.get_executor(), 1h);
    cardsinfo::Scryfall paced{http_, *pacer, server_.Origin()};
    std::vector<std::string> names;
    struct Lookup {
        static asio::awaitable<void> run(const cardsinfo::Scryfall& scryfall, std::string text,
                                         std::vector<std::string>& names) {
            names.push_back(co_await cardsinfo::GetOriginalName(scryfall, std::move(text)));
        }
    };
    constexpr int COUNT = 3;
    for (int i = 0; i < COUNT; ++i) {
        asio::co_spawn(context_, Lookup::run(paced, "card" + std::to_string(i), names),
                       testsupport::Rethrow);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (names.empty() && context_.run_one_until(deadline) > 0) {
    }
    context_.run_for(300ms);  // time enough for unpaced requests to show up
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(server_.RequestCount(), 1u);

    pacer.reset();  // lets the waiting lookups go
    context_.restart();
    while (names.size() < COUNT && context_.run_one_until(deadline) > 0) {
    }
    EXPECT_EQ(names, std::vector<std::string>(COUNT, "Costly Plunder"));
    EXPECT_EQ(server_.RequestCount(), static_cast<std::uint64_t>(COUNT));
}

}  // namespace
