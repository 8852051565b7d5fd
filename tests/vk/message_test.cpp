#include "vk/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/limiter.hpp"
#include "platform/random.hpp"
#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/metrics_page.hpp"
#include "support/named_case.hpp"
#include "support/query.hpp"
#include "support/read_file.hpp"
#include "support/run.hpp"
#include "support/test_clock.hpp"
#include "support/vk_answers.hpp"
#include "version.hpp"
#include "vk/secrets.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;
using testsupport::PrintTo;
using testsupport::QueryValue;
using vk::Delivery;
using namespace std::chrono_literals;

constexpr std::uint64_t SEED = 20240229;
constexpr std::chrono::milliseconds BOUND = 1s;          // the client's whole-request bound
constexpr std::chrono::milliseconds RESEND_BASE = 20ms;  // resends after 20, 40, 80, 160, 320 ms
constexpr std::size_t REQUESTS_WHEN_GIVEN_UP = 1 + vk::MAX_RESENDS;

// Fake VK over real TLS with the test CA, unpaced, its notes captured. A twin of the outbox's
// generator, seeded alike, tells which random_id each call must send: one draw per call, as
// vk::DrawRandomId makes it. The fake records when each request came.
class MessageTest : public testing::Test {
protected:
    ~MessageTest() override { vk::TOKEN.clear(); }

    Delivery send(std::int64_t userId, std::string text) {
        return send(outbox_, userId, std::move(text));
    }
    Delivery send(const vk::Outbox& outbox, std::int64_t userId, std::string text) {
        return testsupport::RunTask(
            context_, vk::Message(outbox, userId, std::move(text), vk::DrawRandomId(random_)));
    }

    // VK answers with `answer` to each request in turn, the last one for the rest.
    void answerInTurn(std::vector<Reply> answers) {
        vk_.SetHandler([this, answers = std::move(answers)](const RecordedRequest&) {
            std::lock_guard lock(mutex_);
            arrivals_.push_back(std::chrono::steady_clock::now());
            return answers[std::min(arrivals_.size(), answers.size()) - 1];
        });
    }
    std::vector<std::chrono::steady_clock::time_point> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : vk_.Requests()) out.push_back(r.Target);
        return out;
    }

    std::int64_t nextRandomId() { return vk::DrawRandomId(twin_); }

    const std::string caFile_ = fakes::TrustTestCa();  // first: the client below reads it
    asio::io_context context_;
    FakeServer vk_{{.Tls = true}, [](const RecordedRequest&) { return testsupport::VkAccepted(); }};
    http::Client http_{{.RequestTimeout = BOUND}};
    platform::Random random_{SEED};
    platform::Random twin_{SEED};
    platform::limits::Limiter limits_{{{std::string(vk::SEND_LIMIT), 0s}}};
    testsupport::CapturedNotes notes_;
    vk::Outbox outbox_ = [this] {
        vk::Outbox outbox(http_, random_, vk_.Origin(), limits_);
        outbox.ResendBase = RESEND_BASE;
        // Error 6 counts among the resends as every failure that heals, so that the tables below
        // hold for it too; what it costs otherwise has tests on the test clock of its own.
        outbox.TooManyHold = RESEND_BASE;
        outbox.TooManyWithin = 0s;
        outbox.Notes = &notes_.Sink();
        return outbox;
    }();
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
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
    EXPECT_EQ(send(row.UserId, row.Text), Delivery::SentFirstTime);
    const auto requests = vk_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].RequestLine(), "GET /method/messages.send?" + row.Query + "&random_id=" +
                                             std::to_string(nextRandomId()) + " HTTP/1.1");
    EXPECT_THAT(requests[0].Headers,
                ElementsAre(Pair("Host", vk_.HostPort()),
                            Pair("User-Agent", "cardbot/" + std::string(build::VERSION))));
}

INSTANTIATE_TEST_SUITE_P(All, MessageSend, testing::ValuesIn(SEND_CASES), testsupport::CaseName());

// Every call sends the random_id it is given, one draw per message, within 1 .. 2^31 - 1 (0
// would ask VK for no check of repeats).
TEST_F(MessageTest, DrawsOneRandomIdPerCall) {
    vk::TOKEN = "t";
    const auto counted = [] {
        return testsupport::MetricValue(
            R"(cardbot_outside_requests_total{service="vk",result="2xx"})");
    };
    const double countedBefore = counted();
    for (int i = 0; i < 20; ++i) send(1, "x");
    EXPECT_EQ(counted(), countedBefore + 20);
    const auto requests = vk_.Requests();
    ASSERT_EQ(requests.size(), 20u);
    for (const auto& request : requests) {
        const std::string value = QueryValue(request.Target, "random_id");
        ASSERT_NE(value, "<absent>");
        const std::int64_t id = std::stoll(value);
        EXPECT_EQ(id, nextRandomId());
        EXPECT_GE(id, 1);
        EXPECT_LE(id, std::numeric_limits<std::int32_t>::max());
    }
}

// VK takes 4,096 characters: a longer text goes in one request, cut to them (the rules of the
// cut are FitMessage's, in message_length_test.cpp).
TEST_F(MessageTest, CutsALongTextToWhatVkTakes) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "Ж ";
    EXPECT_EQ(send(1, text), Delivery::SentFirstTime);
    ASSERT_EQ(vk_.RequestCount(), 1u);
    const auto target = vk_.Requests()[0].Target;
    std::string escaped;
    for (int i = 0; i < 2048; ++i) escaped += "%D0%96+";
    EXPECT_NE(target.find("&message=" + escaped + "&v=5.95&"), std::string::npos);
}

class MessageOutcome : public MessageTest,
                       public testing::WithParamInterface<testsupport::VkAnswerCase> {};

// What VK answers decides: taken at once; a failure that heals sent again, the very same
// request, until given up; anything else refused at once. A reply that is not taken is noted
// once. Either way the next message goes out, on the same connection where the answer came
// whole within the bound (its body is read).
TEST_P(MessageOutcome, EndsAsTheAnswerSays) {
    const auto& row = GetParam();
    const Reply answer = row.Answer;
    vk_.SetHandler([answer](const RecordedRequest&) { return answer; });
    const Delivery want = row.Heals   ? Delivery::GivenUp
                          : row.Taken ? Delivery::SentFirstTime
                                      : Delivery::Refused;
    EXPECT_EQ(send(1, "first"), want);
    const auto sent = targets();
    ASSERT_EQ(sent.size(), row.Heals ? REQUESTS_WHEN_GIVEN_UP : 1u);
    for (const auto& target : sent) EXPECT_EQ(target, sent[0]);
    EXPECT_EQ(notes_.Lines().size(), row.Taken ? 0u : 1u) << notes_.Text();

    vk_.SetHandler([](const RecordedRequest&) { return testsupport::VkAccepted(); });
    EXPECT_EQ(send(1, "second"), Delivery::SentFirstTime);
    if (!row.Heals) {
        const bool whole = answer.Action == Reply::Mode::Answer && answer.Delay < BOUND;
        EXPECT_EQ(vk_.Connections(), whole ? 1u : 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(All, MessageOutcome, testing::ValuesIn(testsupport::VK_ANSWERS),
                         testsupport::CaseName());

struct HealCase {
    const char* Name;
    std::vector<Reply> Answers;  // in turn; the last for the rest
    Delivery Want;
    std::size_t Requests;
};

const HealCase HEAL_CASES[] = {
    {"InternalErrorThenTaken",
     {testsupport::VkInternalError(), testsupport::VkAccepted()},
     Delivery::SentAfterResends,
     2},
    {"ClosedThenTaken",
     {testsupport::VkAcceptedWith(Reply::Mode::Close), testsupport::VkAccepted()},
     Delivery::SentAfterResends,
     2},
    // The last resend is made: five failures in a row, then taken.
    {"FiveTooManyThenTaken",
     {testsupport::VkTooMany(), testsupport::VkTooMany(), testsupport::VkTooMany(),
      testsupport::VkTooMany(), testsupport::VkTooMany(), testsupport::VkAccepted()},
     Delivery::SentAfterResends,
     6},
    {"InternalErrorEveryTime", {testsupport::VkInternalError()}, Delivery::GivenUp, 6},
};

class Resend : public MessageTest, public testing::WithParamInterface<HealCase> {};

// The same request again, after 1, 2, 4, 8 and 16 times the base: the gaps between the
// requests' arrivals at VK are at least those (they may be longer, never shorter).
TEST_P(Resend, SendsTheSameRequestOnTheSchedule) {
    const auto& row = GetParam();
    answerInTurn(row.Answers);
    const double givenUpBefore =
        testsupport::MetricValue(R"(cardbot_replies_total{outcome="given_up"})");
    EXPECT_EQ(send(2000000001, "Ок"), row.Want);
    const auto sent = targets();
    ASSERT_EQ(sent.size(), row.Requests);
    for (const auto& target : sent) EXPECT_EQ(target, sent[0]);
    const auto at = arrivals();
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], RESEND_BASE * (1 << (i - 1))) << "before request " << i + 1;
    }
    if (row.Want == Delivery::GivenUp) {
        const auto lines = notes_.Lines();
        ASSERT_EQ(lines.size(), 1u) << notes_.Text();
        EXPECT_EQ(
            lines[0],
            "[cardbot-vk] the reply to peer 2000000001 was given up after 6 requests: VK error "
            "10, \"Internal server error\"");
        EXPECT_EQ(testsupport::MetricValue(R"(cardbot_replies_total{outcome="given_up"})"),
                  givenUpBefore + 1);
    } else {
        EXPECT_EQ(notes_.Text(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(All, Resend, testing::ValuesIn(HEAL_CASES), testsupport::CaseName());

struct TooManyCase {
    const char* Name;
    std::vector<Reply> Answers;        // in turn; the last for the rest
    std::chrono::milliseconds Within;  // Outbox::TooManyWithin
    Delivery Want;
    std::vector<std::chrono::milliseconds> At;  // each request's, from the first
};

const TooManyCase TOO_MANY_CASES[] = {
    // Each error 6 holds the sends a second, and the reply goes again first: eight of them cost
    // none of its five resends.
    {"EightTimesThenTaken",
     {testsupport::VkTooMany(), testsupport::VkTooMany(), testsupport::VkTooMany(),
      testsupport::VkTooMany(), testsupport::VkTooMany(), testsupport::VkTooMany(),
      testsupport::VkTooMany(), testsupport::VkTooMany(), testsupport::VkAccepted()},
     std::chrono::minutes(5),
     Delivery::SentAfterResends,
     {0s, 1s, 2s, 3s, 4s, 5s, 6s, 7s, 8s}},
    // Not for ever: from 3 s after the first request each error 6 is a resend of the five, on
    // their schedule (1, 2, 4, 8 and 16 s), and then the reply is given up.
    {"EveryTimeOnceTheReplyIsOld",
     {testsupport::VkTooMany()},
     3s,
     Delivery::GivenUp,
     {0s, 1s, 2s, 3s, 4s, 6s, 10s, 18s, 34s}},
    // Between other failures that heal, which keep their schedule: the second of them waits
    // twice the first's wait, whatever came in between.
    {"BetweenOtherFailures",
     {testsupport::VkInternalError(), testsupport::VkTooMany(), testsupport::VkInternalError(),
      testsupport::VkAccepted()},
     std::chrono::minutes(5),
     Delivery::SentAfterResends,
     {0s, 1s, 2s, 4s}},
};

class TooMany : public MessageTest, public testing::WithParamInterface<TooManyCase> {};

// On a test clock, as main paces VK (20 a second, and 20 in any second where they arrive), with
// its resend schedule and its hold after error 6: the requests come at exact times, which the
// fake VK reads off the clock as they arrive. The clock moves only while no request is under way.
TEST_P(TooMany, ErrorSixHoldsTheSendsAndCostsNoResendWhileTheReplyIsYoung) {
    const auto& row = GetParam();
    const auto clock = std::make_shared<testsupport::TestClock>();
    platform::limits::Limiter limits({{std::string(vk::SEND_LIMIT), 50ms, 1s}}, clock);
    vk::Outbox outbox(http_, random_, vk_.Origin(), limits);
    outbox.ResendBase = 1s;
    outbox.TooManyHold = 1s;
    outbox.TooManyWithin = row.Within;
    outbox.Notes = &notes_.Sink();
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> at;
    vk_.SetHandler([&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        at.push_back(clock->Now());
        return row.Answers[std::min(at.size(), row.Answers.size()) - 1];
    });

    std::optional<Delivery> delivery;
    asio::co_spawn(context_, vk::Message(outbox, 2000000001, "Ок", vk::DrawRandomId(random_)),
                   [&delivery](std::exception_ptr e, Delivery d) {
                       testsupport::Rethrow(e);
                       delivery = d;
                   });
    testsupport::RunOnClock(
        context_, *clock, [&] { return delivery.has_value(); },
        [&] { return limits.Figures()[0].UnderWay == 0; });

    EXPECT_EQ(delivery, row.Want);
    const auto sent = targets();
    ASSERT_EQ(sent.size(), row.At.size());
    for (const auto& target : sent) EXPECT_EQ(target, sent[0]);
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_EQ(at[i] - at[0], row.At[i]) << "request " << i + 1;
    }
    if (row.Want == Delivery::GivenUp) {
        EXPECT_THAT(notes_.Lines(),
                    ElementsAre("[cardbot-vk] the reply to peer 2000000001 was given up after " +
                                std::to_string(row.At.size()) +
                                " requests: VK error 6, \"Too many requests per second\""));
    } else {
        EXPECT_EQ(notes_.Text(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(All, TooMany, testing::ValuesIn(TOO_MANY_CASES), testsupport::CaseName());

// A reply with an inline keyboard: the keyboard (escaped like the text) after the text, and the
// API version that takes inline keyboards in place of 5.95.
TEST_F(MessageTest, AKeyboardGoesWithTheVersionThatTakesIt) {
    vk::TOKEN = "t";
    EXPECT_EQ(testsupport::RunTask(context_, vk::MessageWithKeyboard(outbox_, 5, "Уточните:\nA",
                                                                     R"({"inline":true})",
                                                                     vk::DrawRandomId(random_))),
              Delivery::SentFirstTime);
    EXPECT_THAT(targets(), ElementsAre("/method/messages.send?access_token=t&peer_id=5&message=%D0%"
                                       "A3%D1%82%D0%BE%D1%87%D0%BD%D0%B8%D1%82%D0%B5%3A%0AA&"
                                       "keyboard=%7B%22inline%22%3Atrue%7D&v=5.131&random_id=" +
                                       std::to_string(nextRandomId())));
}

struct KeyboardCase {
    const char* Name;
    std::vector<Reply> Answers;  // in turn; the last for the rest
    Delivery Want;
    std::vector<bool> WithKeyboard;  // each request VK got, in order
    bool RefusedNote = false;        // a note of the reply refused, besides the keyboard's
};

const KeyboardCase KEYBOARD_CASES[] = {
    {"RefusedKeyboard",
     {testsupport::VkError(911, "Keyboard format is invalid"), testsupport::VkAccepted()},
     Delivery::SentFirstTime,
     {true, false}},
    {"RefusedKeyboardAfterAResend",
     {testsupport::VkInternalError(), testsupport::VkError(911, "Keyboard format is invalid"),
      testsupport::VkAccepted()},
     Delivery::SentFirstTime,
     {true, true, false}},
    {"TextRefusedToo",
     {testsupport::VkError(911, "Keyboard format is invalid"),
      testsupport::VkError(901, "Can't send messages for users without permission")},
     Delivery::Refused,
     {true, false},
     true},
    // Any other refusal is the reply's own: the text alone would fare no better.
    {"OtherRefusal",
     {testsupport::VkError(901, "Can't send messages for users without permission")},
     Delivery::Refused,
     {true},
     true},
};

class KeyboardRefused : public MessageTest, public testing::WithParamInterface<KeyboardCase> {};

// VK's error 911 drops the keyboard, not the reply: the same text goes again without it, with the
// same random_id (VK took nothing the first time; had it taken it after all, it drops the
// second). Counted as VK's error 911 and noted, not counted as a reply refused.
TEST_P(KeyboardRefused, SendsTheTextWithoutIt) {
    const auto& row = GetParam();
    vk::TOKEN = "tok-51c7";
    answerInTurn(row.Answers);
    const auto figure = [](const char* series) { return testsupport::MetricValue(series); };
    const char* const KEYBOARD_ERRORS = R"(cardbot_vk_errors_total{code="911"})";
    const char* const REFUSED = R"(cardbot_replies_total{outcome="refused"})";
    const double errorsBefore = figure(KEYBOARD_ERRORS);
    const double refusedBefore = figure(REFUSED);

    EXPECT_EQ(testsupport::RunTask(
                  context_, vk::MessageWithKeyboard(outbox_, 9, "names", R"({"inline":true})",
                                                    vk::DrawRandomId(random_))),
              row.Want);
    const std::string randomId = std::to_string(nextRandomId());
    const auto sent = targets();
    ASSERT_EQ(sent.size(), row.WithKeyboard.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::string want =
            row.WithKeyboard[i]
                ? "&message=names&keyboard=%7B%22inline%22%3Atrue%7D&v=5.131&random_id="
                : "&message=names&v=5.95&random_id=";
        EXPECT_EQ(sent[i],
                  "/method/messages.send?access_token=tok-51c7&peer_id=9" + want + randomId)
            << "request " << i + 1;
    }
    const bool keyboardRefused = !row.WithKeyboard.back();
    EXPECT_EQ(figure(KEYBOARD_ERRORS), errorsBefore + (keyboardRefused ? 1 : 0));
    EXPECT_EQ(figure(REFUSED), refusedBefore + (row.RefusedNote ? 1 : 0));
    std::vector<std::string> notes;
    if (keyboardRefused) {
        notes.push_back(
            "[cardbot-vk] VK refused the keyboard of the reply to peer 9 (VK error 911); the text "
            "went "
            "without it");
    }
    if (row.RefusedNote) {
        notes.push_back(
            "[cardbot-vk] the reply to peer 9 was refused: VK error 901, \"Can't send messages for "
            "users without permission\"");
    }
    EXPECT_EQ(notes_.Lines(), notes);
}

INSTANTIATE_TEST_SUITE_P(All, KeyboardRefused, testing::ValuesIn(KEYBOARD_CASES),
                         testsupport::CaseName());

// A refusal is noted with VK's code, its message and the peer, never with the token, the text or
// the random_id; escaped, so that VK's text cannot forge a line; and once a minute per code.
TEST_F(MessageTest, ARefusalIsNotedOncePerCodeWithoutTheSecrets) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures";
    const std::string badToken = testsupport::ReadFile(
        testsupport::Fixtures() + "/vk/api_error_5_invalid_token_2018_pastebin_cG5XTd7V.json");
    ASSERT_FALSE(badToken.empty());
    vk::TOKEN = "tok-9f3c2e71ab";
    const auto refused = [] {
        return testsupport::MetricValue(R"(cardbot_replies_total{outcome="refused"})");
    };
    const auto code5 = [] {
        return testsupport::MetricValue(R"(cardbot_vk_errors_total{code="5"})");
    };
    const double refusedBefore = refused();
    const double code5Before = code5();

    vk_.SetHandler([badToken](const RecordedRequest&) { return Reply::Json(badToken); });
    EXPECT_EQ(send(77, "secret text"), Delivery::Refused);
    EXPECT_EQ(send(78, "secret text"), Delivery::Refused);  // the same code: not noted again
    vk_.SetHandler([](const RecordedRequest&) {
        return testsupport::VkError(901,
                                    "Can't send messages\\nfor users\\u001b[2J without permission");
    });
    EXPECT_EQ(send(79, "secret text"), Delivery::Refused);
    EXPECT_EQ(vk_.RequestCount(), 3u) << "nothing is sent again";

    EXPECT_THAT(notes_.Lines(),
                ElementsAre("[cardbot-vk] the reply to peer 77 was refused: VK error 5, \"User "
                            "authorization failed: invalid access_token (4).\"",
                            "[cardbot-vk] the reply to peer 79 was refused: VK error 901, \"Can't "
                            "send messages\\x0afor users\\x1b[2J without permission\""));
    const std::string page = platform::metrics::Scrape();
    for (const std::string& output : {notes_.Text(), page}) {
        EXPECT_THAT(output, Not(HasSubstr(vk::TOKEN)));
        EXPECT_THAT(output, Not(HasSubstr("secret")));  // the text, escaped or not
        EXPECT_THAT(output, Not(HasSubstr("random_id")));
    }
    for (const auto& target : targets()) {
        EXPECT_THAT(notes_.Text(), Not(HasSubstr(QueryValue(target, "random_id"))));
    }
    EXPECT_EQ(refused(), refusedBefore + 3);
    EXPECT_EQ(code5(), code5Before + 2);
}

// Should VK ever echo the token in its message, the note does not: each time it stands there,
// also where the token is a part of the mark that takes its place (a placeholder token, which
// is what VK refuses).
TEST_F(MessageTest, ANoteNeverShowsTheToken) {
    struct Case {
        const char* Token;
        const char* Echoed;
        const char* Shown;
    };
    const Case cases[] = {
        {"tok-9f3c2e71ab", "invalid access_token tok-9f3c2e71ab (4)",
         "\"invalid access_token <token> (4)\""},
        {"token", "invalid access_token token (4)", "\"invalid access_<token> <token> (4)\""},
        {"t", "a t", "\"a <token>\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Token);
        vk::TOKEN = c.Token;
        vk_.SetHandler([&c](const RecordedRequest&) { return testsupport::VkError(5, c.Echoed); });
        notes_.AdvanceWindows(std::chrono::minutes(1));  // each case notes its refusal
        const std::size_t before = notes_.Text().size();
        EXPECT_EQ(send(outbox_, 1, "x"), Delivery::Refused);
        EXPECT_THAT(notes_.Text().substr(before), HasSubstr(c.Shown));
    }
    EXPECT_THAT(notes_.Text(), Not(HasSubstr("tok-9f3c2e71ab")));
}

// A limiter without VK's limit would send every reply unpaced, into VK's error 6: a wiring
// mistake, which stops the process where the outbox is made.
TEST_F(MessageTest, AnOutboxOnALimiterWithoutTheSendLimitStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the fake's threads run
    platform::limits::Limiter scryfallOnly({{"scryfall", 1ms}});
    EXPECT_DEATH(vk::Outbox(http_, random_, vk_.Origin(), scryfallOnly),
                 "the VK outbox needs a limiter with the limits vk-send");
    EXPECT_EQ(vk_.RequestCount(), 0u);
}

TEST_F(MessageTest, UnreachableApiIsGivenUpAfterTheResends) {
    vk::Outbox nowhere = outbox_;
    nowhere.Api = "https://127.0.0.1:1";
    EXPECT_EQ(send(nowhere, 1, "x"), Delivery::GivenUp);
    const auto lines = notes_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(
        lines[0],
        testing::StartsWith("[cardbot-vk] the reply to peer 1 was given up after 6 requests: \"no "
                            "answer: "));
}

}  // namespace
