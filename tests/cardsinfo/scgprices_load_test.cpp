// GetSCGPrices against a loopback fake of the store, through the shared HTTP client: the request
// it sends and what each kind of answer gives.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cardsinfo/scgprices.hpp"
#include "fakes/fake_server.hpp"
#include "support/read_file.hpp"
#include "support/run.hpp"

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

TEST_F(ScgLoad, SendsTheSearchTermUnescapedAndParsesTheAnswer) {
    const std::string saved = testsupport::ReadFile(CARDBOT_TEST_DATA "/store_results.html");
    ASSERT_FALSE(saved.empty());
    FakeServer store({}, [&](const RecordedRequest&) { return page(saved); });

    const auto offers = load(store, "Lightning Bolt");
    ASSERT_TRUE(offers) << offers.error().message();
    EXPECT_EQ(offers->size(), 4u);

    // Raw bytes >= 0x80, "'", "," and "/" go out as they are; only spaces become "+".
    ASSERT_TRUE(load(store, "\xC3\x86ther Vial's, Who/What // Why | Back"));
    const auto requests = store.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].RequestLine(), "GET /results?name=Lightning+Bolt HTTP/1.1");
    EXPECT_EQ(requests[1].Target, "/results?name=\xC3\x86ther+Vial's,+Who/What+//+Why+");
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
    boost::asio::thread_pool parser(1);
    const Store store{client_, fake.Origin(), parser.get_executor()};
    const auto caller = std::this_thread::get_id();
    const auto offersAndThread = testsupport::RunTask(context_, loadReportingThread(store));
    EXPECT_EQ(offersAndThread.second, caller);
    ASSERT_TRUE(offersAndThread.first);
    EXPECT_EQ(offersAndThread.first->size(), 4u);
}

}  // namespace
}  // namespace cardsinfo
