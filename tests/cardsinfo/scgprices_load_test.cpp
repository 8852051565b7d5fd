// GetSCGPrices against a loopback fake of the store, through the shared HTTP client: the request
// it sends and what each kind of answer gives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cardsinfo/hostile_pages.hpp"
#include "cardsinfo/scgprices.hpp"
#include "fakes/fake_server.hpp"
#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/metrics_page.hpp"
#include "support/read_file.hpp"
#include "support/run.hpp"
#include "support/store_pages.hpp"

namespace cardsinfo {
namespace {

namespace http = platform::http;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;

class ScgLoad : public testing::Test {
protected:
    // A hang throws, which fails the test.
    platform::Result<std::vector<CardPrice>> load(const FakeServer& fake, std::string name) {
        const Store store{client_, fake.Origin(), {}};
        return testsupport::RunTask(context_, GetSCGPrices(store, std::move(name)));
    }

    boost::asio::io_context context_;
    http::Client client_{http::ClientOptions{}};
};

// One load whose name goes on `finished` (the caller's loop's, like the task) once it is done.
boost::asio::awaitable<platform::Result<std::vector<CardPrice>>> loadNoting(
    const Store& store, std::string name, std::vector<std::string>& finished) {
    auto offers = co_await GetSCGPrices(store, name);
    finished.push_back(std::move(name));
    co_return offers;
}

boost::asio::awaitable<std::pair<platform::Result<std::vector<CardPrice>>, std::thread::id>>
loadReportingThread(const Store& store) {
    auto offers = co_await GetSCGPrices(store, "Lightning Bolt");
    co_return std::make_pair(std::move(offers), std::this_thread::get_id());
}

Reply page(std::string body, unsigned status = 200, std::string contentType = "text/html") {
    Reply reply = Reply::Text(std::move(body), status);
    reply.Headers = {{"Content-Type", std::move(contentType)}};
    return reply;
}

// A page that loads and holds no result row at all is how a new layout of the store shows (the
// redesign of 2019 left every card with 0 offers): a note on the error output, tagged as the
// store's, at most one an hour, saying how many went unnoted, and every such page counted, noted
// or not. A page whose rows hold no offer is no such sign.
TEST_F(ScgLoad, APageWithoutResultRowsIsNotedOnceAnHour) {
    FakeServer fake({}, [](const RecordedRequest& r) {
        if (r.Target.find("Rows") == std::string::npos) {
            return page("<html><body><div class=\"product\">Lightning Bolt</div></body></html>");
        }
        return page("<table><tr class=\"deckdbbody_row\"><td>sold out</td></tr></table>");
    });
    testsupport::CapturedNotes errors;
    const Store store{client_, fake.Origin(), {}, &errors.Sink()};
    const auto loadFrom = [&](std::string name) {
        return testsupport::RunTask(context_, GetSCGPrices(store, std::move(name)));
    };
    constexpr std::string_view COUNTED = "cardbot_store_pages_without_rows_total";
    const double before = testsupport::MetricValue(COUNTED);
    ASSERT_GE(before, 0);

    const auto offers = loadFrom("Lightning Bolt | Back");
    ASSERT_TRUE(offers);
    EXPECT_TRUE(offers->empty());
    ASSERT_TRUE(loadFrom("Shock"));
    ASSERT_TRUE(loadFrom("Rows without offers"));  // rows, no offer: not counted
    auto lines = errors.Lines();
    ASSERT_EQ(lines.size(), 1u) << errors.Text();
    EXPECT_EQ(lines[0],
              "[cardbot-store] the store's results page for \"Lightning Bolt \" holds no result "
              "rows at all: its layout may have changed, and every card gets 0 offers; "
              "CARDBOT_PRICES=store,scryfall (or scryfall) takes prices from Scryfall");

    errors.AdvanceWindows(std::chrono::hours(1));
    ASSERT_TRUE(loadFrom("Shock"));
    lines = errors.Lines();
    ASSERT_EQ(lines.size(), 2u) << errors.Text();
    EXPECT_TRUE(lines[1].ends_with("(pages without rows since the last note: 1)")) << lines[1];

    // Without a sink nothing is written; the page is counted all the same.
    const Store quiet{client_, fake.Origin(), {}, nullptr};
    errors.AdvanceWindows(std::chrono::hours(1));
    ASSERT_TRUE(testsupport::RunTask(context_, GetSCGPrices(quiet, "Shock")));
    EXPECT_EQ(errors.Lines().size(), 2u);
    EXPECT_EQ(testsupport::MetricValue(COUNTED), before + 4);
}

TEST_F(ScgLoad, SendsTheSearchTermAndParsesTheAnswer) {
    const std::string saved = testsupport::ReadFile(CARDBOT_TEST_DATA "/store_results.html");
    ASSERT_FALSE(saved.empty());
    FakeServer store({}, [&](const RecordedRequest&) { return page(saved); });

    const auto offers = load(store, "Lightning Bolt");
    ASSERT_TRUE(offers) << offers.error().message();
    EXPECT_EQ(offers->size(), 4u);

    // Raw bytes >= 0x80, "'", "," and "/" go out as they are and spaces become "+"; what the
    // store would read as the value's end, a blank, a fragment or an escape is escaped.
    ASSERT_TRUE(load(store, "\xC3\x86ther Vial's, Who/What // Why | Back"));
    ASSERT_TRUE(load(store, "Minsc & Boo, Timeless Heroes"));
    ASSERT_TRUE(load(store, "+2 Mace"));
    ASSERT_TRUE(load(store, "#1 100%"));
    const auto requests = store.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].RequestLine(), "GET /results?name=Lightning+Bolt HTTP/1.1");
    EXPECT_EQ(requests[1].Target, "/results?name=\xC3\x86ther+Vial's,+Who/What+//+Why+");
    EXPECT_EQ(requests[2].RequestLine(),
              "GET /results?name=Minsc+%26+Boo,+Timeless+Heroes HTTP/1.1");
    EXPECT_EQ(requests[3].RequestLine(), "GET /results?name=%2B2+Mace HTTP/1.1");
    EXPECT_EQ(requests[4].RequestLine(), "GET /results?name=%231+100%25 HTTP/1.1");
}

TEST_F(ScgLoad, AnyStatusIsParsed) {
    FakeServer store({}, [](const RecordedRequest&) {
        return page(
            "<table><tr class=deckdbbody_row><td class=search_results_1><b><a href=/x>N</a></b>"
            "<td class=search_results_2>\xD0\xE5\xE2<td class=search_results_9>$1</table>",
            404, "text/html; charset=windows-1251");
    });
    const auto offers = load(store, "N");
    ASSERT_TRUE(offers) << offers.error().message();
    ASSERT_EQ(offers->size(), 1u);
    EXPECT_EQ((*offers)[0].Edition, "\xD0\xA0\xD0\xB5\xD0\xB2");  // the header's charset
}

TEST_F(ScgLoad, ARowlessPageIsAnEmptyList) {
    FakeServer store({}, [](const RecordedRequest&) { return page("<h1>Server Error</h1>", 500); });
    const auto offers = load(store, "N");
    ASSERT_TRUE(offers) << offers.error().message();
    EXPECT_TRUE(offers->empty());
}

TEST_F(ScgLoad, AnEmptyBodyOrNoAnswerIsNoList) {
    FakeServer empty({}, [](const RecordedRequest&) { return page(""); });
    EXPECT_EQ(load(empty, "N").error(), platform::Errc::Parse);

    FakeServer closing(
        {}, [](const RecordedRequest&) { return Reply().WithAction(Reply::Mode::Close); });
    EXPECT_EQ(load(closing, "N").error(), platform::Errc::Transport);

    FakeServer cut({}, [](const RecordedRequest&) {
        return page("<table><tr class=deckdbbody_row>" + std::string(4000, ' '))
            .WithAction(Reply::Mode::CloseMidBody);
    });
    EXPECT_FALSE(load(cut, "N"));
}

// A page is parsed on the parser pool, and the caller resumes on its own loop with the offers.
TEST_F(ScgLoad, ParsesOnTheParserPoolAndResumesOnTheCaller) {
    const std::string saved = testsupport::ReadFile(CARDBOT_TEST_DATA "/store_results.html");
    FakeServer fake({}, [&](const RecordedRequest&) { return page(saved); });
    boost::asio::thread_pool parser(2);
    const Store store{client_, fake.Origin(), parser.get_executor()};
    const auto caller = std::this_thread::get_id();
    const auto offersAndThread = testsupport::RunTask(context_, loadReportingThread(store));
    EXPECT_EQ(offersAndThread.second, caller);
    ASSERT_TRUE(offersAndThread.first);
    EXPECT_EQ(offersAndThread.first->size(), 4u);
}

// A hostile page holds one parser thread for all of its 2 s of CPU; five pages asked for
// meanwhile (their answers come a little later, when that parse is under way) are parsed on the
// other thread and come back first, and the hostile one then fails as a failed load does.
TEST_F(ScgLoad, OrdinaryPagesComeBackWhileAHostileOneIsStillParsing) {
    const std::string hostile = testsupport::NestedDivsPage(80'000);
    const std::string ordinary = testsupport::ResultsPage(3);
    FakeServer fake({}, [&](const RecordedRequest& request) {
        if (request.Target == "/results?name=Hostile") return page(hostile);
        Reply reply = page(ordinary);
        reply.Delay = std::chrono::milliseconds(300);
        return reply;
    });
    boost::asio::thread_pool parser(2);
    const Store store{client_, fake.Origin(), parser.get_executor()};
    std::vector<std::string> finished;
    std::vector<boost::asio::awaitable<platform::Result<std::vector<CardPrice>>>> tasks;
    tasks.push_back(loadNoting(store, "Hostile", finished));
    for (int i = 0; i < 5; ++i)
        tasks.push_back(loadNoting(store, "Card " + std::to_string(i), finished));
    const auto results =
        testsupport::RunTasks(context_, std::move(tasks), std::chrono::seconds(60));

    ASSERT_EQ(finished.size(), 6u);
    EXPECT_EQ(finished.back(), "Hostile");
    EXPECT_EQ(results[0].error(), platform::Errc::Timeout);
    for (std::size_t i = 1; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message();
        EXPECT_EQ(results[i]->size(), 3u);
    }
}

}  // namespace
}  // namespace cardsinfo
