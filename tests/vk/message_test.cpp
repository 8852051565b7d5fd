#include "vk/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/io_context.hpp>

#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/random.hpp"
#include "support/named_case.hpp"
#include "support/query.hpp"
#include "support/run.hpp"
#include "support/vk_answers.hpp"
#include "vk/secrets.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using testing::ElementsAre;
using testing::Pair;
using testsupport::PrintTo;
using testsupport::QueryValue;
using namespace std::chrono_literals;

constexpr std::uint64_t SEED = 20240229;
constexpr std::chrono::milliseconds BOUND = 1s;  // the client's whole-request bound

// Fake VK over real TLS with the test CA. A twin of the outbox's generator, seeded alike, tells
// which random_id each call must send: one draw per call, its top 31 bits.
class MessageTest : public testing::Test {
protected:
    ~MessageTest() override { vk::TOKEN.clear(); }

    // Message has no result; that it returned (and did not throw) is the whole outcome.
    void send(std::int64_t userId, std::string text) { send(outbox_, userId, std::move(text)); }
    void send(const vk::Outbox& outbox, std::int64_t userId, std::string text) {
        EXPECT_TRUE(testsupport::RunTask(
            context_, testsupport::Completes(vk::Message(outbox, userId, std::move(text)))));
    }

    std::int64_t nextRandomId() { return twin_.Int63() >> 32; }

    const std::string caFile_ = fakes::TrustTestCa();  // first: the client below reads it
    asio::io_context context_;
    FakeServer vk_{{.Tls = true}, [](const RecordedRequest&) { return testsupport::VkAccepted(); }};
    http::Client http_{{.RequestTimeout = BOUND}};
    platform::Random random_{SEED};
    platform::Random twin_{SEED};
    vk::Outbox outbox_{http_, random_, vk_.Origin()};
};

struct SendCase {
    const char* Name;
    std::string Token;
    std::int64_t UserId;
    std::string Text;
    std::string Query;  // up to, without, "&random_id="
};

// The query's own parts: the token as it is, the peer in decimal, the version. The text's
// escaping has its table in escape_test.cpp; two rows here show it on the wire.
const SendCase SEND_CASES[] = {
    {"OfferLine", "t0k", 2000000001, "1. Edition One: $3.5\n",
     "access_token=t0k&peer_id=2000000001&message=1.+Edition+One%3A+%243.5%0A&v=5.95"},
    {"CyrillicFailureText", "t", 7, "Карта не найдена",
     "access_token=t&peer_id=7&message=%D0%9A%D0%B0%D1%80%D1%82%D0%B0+%D0%BD%D0%B5+%D0%BD%D0%B0%D0%"
     "B9%D0%B4%D0%B5%D0%BD%D0%B0&v=5.95"},
    {"EmptyEverything", "", 0, "", "access_token=&peer_id=0&message=&v=5.95"},
    {"NegativePeer", "t", -42, "x", "access_token=t&peer_id=-42&message=x&v=5.95"},
    {"SmallestPeer", "t", std::numeric_limits<std::int64_t>::min(), "x",
     "access_token=t&peer_id=-9223372036854775808&message=x&v=5.95"},
    // The token goes in as it is, whatever it holds.
    {"TokenUnescaped", "a%2Bb=c", 1, "x", "access_token=a%2Bb=c&peer_id=1&message=x&v=5.95"},
};

class MessageSend : public MessageTest, public testing::WithParamInterface<SendCase> {};

TEST_P(MessageSend, SendsTheFiveParametersInOrder) {
    const auto& row = GetParam();
    vk::TOKEN = row.Token;
    send(row.UserId, row.Text);
    const auto requests = vk_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].RequestLine(), "GET /method/messages.send?" + row.Query + "&random_id=" +
                                             std::to_string(nextRandomId()) + " HTTP/1.1");
    EXPECT_THAT(requests[0].Headers, ElementsAre(Pair("Host", vk_.HostPort()),
                                                 Pair("User-Agent", "cardbot/" CARDBOT_VERSION)));
}

INSTANTIATE_TEST_SUITE_P(All, MessageSend, testing::ValuesIn(SEND_CASES), testsupport::CaseName());

// Every call draws once, and what it sends stays within 0 .. 2^31 - 1.
TEST_F(MessageTest, DrawsOneRandomIdPerCall) {
    vk::TOKEN = "t";
    for (int i = 0; i < 20; ++i) send(1, "x");
    const auto requests = vk_.Requests();
    ASSERT_EQ(requests.size(), 20u);
    for (const auto& request : requests) {
        const std::string value = QueryValue(request.Target, "random_id");
        ASSERT_NE(value, "<absent>");
        const std::int64_t id = std::stoll(value);
        EXPECT_EQ(id, nextRandomId());
        EXPECT_GE(id, 0);
        EXPECT_LE(id, std::numeric_limits<std::int32_t>::max());
    }
}

// No length limit of ours: a long text goes whole, in one request.
TEST_F(MessageTest, SendsALongTextWhole) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "Ж ";
    send(1, text);
    ASSERT_EQ(vk_.RequestCount(), 1u);
    const auto target = vk_.Requests()[0].Target;
    std::string escaped;
    for (int i = 0; i < 3000; ++i) escaped += "%D0%96+";
    EXPECT_NE(target.find("&message=" + escaped + "&v=5.95&"), std::string::npos);
}

class MessageOutcome : public MessageTest,
                       public testing::WithParamInterface<testsupport::VkAnswerCase> {};

// Whatever VK answers, or fails to, Message returns as after a success, and the connection stays
// usable where the answer came whole within the bound (its body is read and dropped).
TEST_P(MessageOutcome, ReturnsAlike) {
    const Reply answer = GetParam().Answer;
    vk_.SetHandler([answer](const RecordedRequest&) { return answer; });
    send(1, "first");
    vk_.SetHandler([](const RecordedRequest&) { return testsupport::VkAccepted(); });
    send(1, "second");
    EXPECT_EQ(vk_.RequestCount(), 2u);
    const bool whole = answer.Action == Reply::Mode::Answer && answer.Delay < BOUND;
    EXPECT_EQ(vk_.Connections(), whole ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(All, MessageOutcome, testing::ValuesIn(testsupport::VK_ANSWERS),
                         testsupport::CaseName());

TEST_F(MessageTest, UnreachableApiReturnsAlike) {
    vk::Outbox nowhere{http_, random_, "https://127.0.0.1:1"};
    send(nowhere, 1, "x");
}

}  // namespace
