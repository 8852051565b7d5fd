// The whole dialogue through the shipped binary: VK events posted to its port 80, a real
// redis-server on localhost:6379, and one fake proxy (the bot's own http_proxy / https_proxy)
// that plays VK, Scryfall and the store, with TLS ended by the test CA the bot trusts through
// SSL_CERT_FILE. Everything runs in a private network namespace, so the ports are the test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/bot_process.hpp"
#include "e2e/hosts.hpp"
#include "e2e/namespace.hpp"
#include "e2e/process.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/fake_proxy.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/query.hpp"
#include "support/read_file.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"
#include "support/vk_answers.hpp"

namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ExitedWith;
using testsupport::PrintTo;
using testsupport::SCRYFALL_HOST;
using testsupport::STORE_HOST;
using testsupport::VK_HOST;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr std::uint16_t REDIS_PORT = testsupport::BOT_REDIS_PORT;

const std::string NOT_FOUND = "Карта не найдена";
const std::string WRONG_COMMAND = "Некорректная команда";
const std::string UNAVAILABLE = "Сервис карт сейчас недоступен, попробуйте позже";

// The message text as it must travel in the messages.send query, written out here apart from
// the bot's own escaper: unreserved bytes as they are, the space as "+", the rest as %XX.
std::string escaped(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string messageNew(std::int64_t peer, std::string_view text) {
    return R"({"type":"message_new","object":{"text":)" + jsonString(text) + R"(,"peer_id":)" +
           std::to_string(peer) + R"(},"group_id":4242,"secret":"e2e-secret"})";
}

Reply card(std::string_view name, std::string_view layout = "normal") {
    return Reply::Json(testsupport::CardJson(name, layout));
}

Reply page(std::string html) {
    Reply reply;
    reply.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
    reply.Body = std::move(html);
    return reply;
}

// Two offers: a relative link and an absolute one, an edition to trim and one with "&", a price
// of 250.00 that the reply shows as 250.
const std::string TWO_OFFERS =
    "<html><body><table>\n"
    "<tr class=\"deckdbbody_row\"><td class=\"search_results_1\"><b><a href=\"/p/m10\">Lightning "
    "Bolt</a></b></td><td class=\"search_results_2\">\n  Magic 2010 \n</td>"
    "<td class=\"search_results_9\">$1.49</td></tr>\n"
    "<tr class=\"deckdbbody2_row\"><td class=\"search_results_1\"><b><a "
    "href=\"https://www.starcitygames.com/p/lea\">Lightning Bolt</a></b></td>"
    "<td class=\"search_results_2\">Alpha &amp; Beta</td>"
    "<td class=\"search_results_9\">$250.00</td></tr>\n"
    "</table></body></html>\n";
const std::string TWO_OFFERS_CACHED =
    R"([{"Name":"Lightning Bolt","Price":1.49,"Link":"/p/m10","Edition":"Magic 2010"},)"
    R"({"Name":"Lightning Bolt","Price":250,"Link":"https://www.starcitygames.com/p/lea",)"
    R"("Edition":"Alpha \u0026 Beta"}])";
const std::string TWO_OFFERS_LINES =
    "Результатов: 2\n1. Magic 2010: $1.49\n/p/m10\n2. Alpha & Beta: $250\n"
    "https://www.starcitygames.com/p/lea\n";
const std::string BOLT_REPLY = "Оригинальное название: Lightning Bolt\n" + TWO_OFFERS_LINES;
const std::string NO_ROWS = "<html><body><p>No cards match your search.</p></body></html>";

// One messages.send as the VK fake saw it.
struct Sent {
    std::int64_t Peer = 0;
    std::string Message;  // as on the wire, still escaped
    std::int64_t RandomId = 0;
};

// Checks everything of a messages.send but the peer and the text, which it gives back.
std::optional<Sent> parseSend(const RecordedRequest& r) {
    static const std::regex SHAPE(
        "/method/messages\\.send\\?access_token=e2e-token&peer_id=(-?[1-9][0-9]*|0)"
        "&message=([^&]*)&v=5\\.95&random_id=(0|[1-9][0-9]{0,9})");
    EXPECT_EQ(r.Method, "GET");
    EXPECT_TRUE(r.Tls);
    EXPECT_EQ(r.Body, "");
    std::smatch m;
    if (!std::regex_match(r.Target, m, SHAPE)) {
        ADD_FAILURE() << "not a messages.send of the expected shape: " << r.Target;
        return std::nullopt;
    }
    const std::int64_t randomId = std::stoll(m[3].str());
    EXPECT_LE(randomId, 2147483647LL) << r.Target;
    return Sent{std::stoll(m[1].str()), m[2].str(), randomId};
}

// True once a connection to 127.0.0.1:`port` is refused; false while connections are accepted.
bool refused(std::uint16_t port) { return testsupport::ConnectErrno(port) == ECONNREFUSED; }

class Dialogue : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(REDIS_PORT);
    }

    // The bot with its four settings, quiet start-up, the proxy and the test CA; `more` adds
    // settings.
    void startBot(const std::vector<std::string>& more = {}) {
        bot_.emplace(testsupport::E2eBotSettings(proxy_.Url(), more), out_.Fd());
    }

    void onScryfall(fakes::Handler handler) {
        std::lock_guard lock(mutex_);
        scryfall_ = std::move(handler);
    }
    void onStore(fakes::Handler handler) {
        std::lock_guard lock(mutex_);
        store_ = std::move(handler);
    }

    // What the proxy answered for one of the three hosts, in arrival order.
    std::vector<RecordedRequest> to(std::string_view host) const {
        return testsupport::RequestsTo(proxy_, host);
    }
    // What the bot wrote on its error output, for a failure's message.
    std::string errors() const { return bot_ ? bot_->Errors() : std::string(); }
    std::vector<std::string> targets(std::string_view host) const {
        std::vector<std::string> out;
        for (const auto& r : to(host)) out.push_back(r.Target);
        return out;
    }

    // Every messages.send so far, once there are at least `count`.
    std::vector<Sent> sends(std::size_t count, std::chrono::milliseconds timeout = 15s) const {
        Eventually([&] { return to(VK_HOST).size() >= count; }, timeout);
        std::vector<Sent> out;
        for (const auto& r : to(VK_HOST)) {
            if (auto sent = parseSend(r)) out.push_back(*sent);
        }
        return out;
    }

    void post(std::int64_t peer, std::string_view text) { postEvent(messageNew(peer, text)); }
    void postEvent(const std::string& event) {
        testsupport::Connection c(80);
        c.Send(testsupport::Request("POST", "/callback/message", event));
        const auto reply = c.Read();
        ASSERT_TRUE(reply) << "no answer to the event; " << errors();
        EXPECT_EQ(reply->Status, 200u);
        EXPECT_EQ(reply->Body, "ok");
    }

    // Posts one event and gives the target of the one messages.send that answered it.
    std::string answerTo(const std::string& event) {
        const std::size_t before = to(VK_HOST).size();
        postEvent(event);
        Eventually([&] { return to(VK_HOST).size() >= before + 1; }, 15s);
        const auto all = to(VK_HOST);
        if (all.size() != before + 1) {
            ADD_FAILURE() << "expected exactly one reply, got " << all.size() - before << "; "
                          << errors();
            return "<no reply>";
        }
        return all.back().Target;
    }

    // Posts one message and gives the text (escaped, as sent) of the one reply it got.
    std::string ask(std::int64_t peer, std::string_view text) {
        const std::size_t before = to(VK_HOST).size();
        post(peer, text);
        const auto all = sends(before + 1);
        if (all.size() != before + 1) {
            ADD_FAILURE() << "expected exactly one reply to \"" << text << "\", got "
                          << all.size() - before << "; " << errors();
            return "<no reply>";
        }
        EXPECT_EQ(all.back().Peer, peer);
        return all.back().Message;
    }

    testsupport::RedisCli redis() const { return testsupport::RedisCli(REDIS_PORT); }

    void expectCached(const std::string& key, const std::string& value) {
        auto cli = redis();
        EXPECT_EQ(cli.Run({"GET", key}).Text, value) << key;
        const auto ttl = cli.Run({"TTL", key}).Integer;
        EXPECT_GT(ttl, 86400 - 30) << key;
        EXPECT_LE(ttl, 86400) << key;
    }

    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == VK_HOST) return testsupport::VkAccepted();
        fakes::Handler handler;
        {
            std::lock_guard lock(mutex_);
            if (host == SCRYFALL_HOST) handler = scryfall_;
            if (host == STORE_HOST) handler = store_;
        }
        return handler ? handler(r) : Reply::Text("no such host", 502);
    }

    std::mutex mutex_;
    fakes::Handler scryfall_ = [](const RecordedRequest&) { return card("Lightning Bolt"); };
    fakes::Handler store_ = [](const RecordedRequest&) { return page(TWO_OFFERS); };
    fakes::FakeProxy proxy_{{.TerminateTls = true, .Threads = 4},
                            [this](const RecordedRequest& r) { return route(r); }};
    std::optional<testsupport::RedisServer> redis_;
    testsupport::Capture out_;
    std::optional<testsupport::BotProcess> bot_;  // last: stopped before the fakes go
};

TEST_F(Dialogue, AMissAsksTheStoreAndCachesAHitDoesNot) {
    ASSERT_NO_FATAL_FAILURE(startBot());
    EXPECT_EQ(ask(2000000001, "Lightning Bolt"), escaped(BOLT_REPLY));
    EXPECT_THAT(targets(STORE_HOST),
                testing::ElementsAre("http://www.starcitygames.com/results?name=Lightning+Bolt"));
    expectCached("Lightning Bolt", TWO_OFFERS_CACHED);

    // The same card by set and number: the name is looked up again, the offers come from Redis.
    EXPECT_EQ(ask(-7, "!s LEA 161"), escaped(BOLT_REPLY));
    EXPECT_THAT(targets(SCRYFALL_HOST),
                testing::ElementsAre("/cards/named?fuzzy=Lightning+Bolt", "/cards/lea/161"));
    EXPECT_THAT(targets(STORE_HOST), testing::SizeIs(1));
    EXPECT_EQ(redis().Run({"DBSIZE"}).Integer, 1);

    // HTTPS through CONNECT tunnels, the store in plain HTTP as absolute-form requests.
    EXPECT_THAT(proxy_.Connects(),
                testing::Each(testing::AnyOf("api.scryfall.com:443", "api.vk.com:443")));
    for (const auto& r : to(SCRYFALL_HOST)) EXPECT_TRUE(r.Tls) << r.Target;
    for (const auto& r : to(STORE_HOST)) EXPECT_FALSE(r.Tls) << r.Target;
}

struct MessageCase {
    const char* Name;
    std::string Text;
    Reply Scryfall;
    Reply Store;
    std::vector<std::string> ScryfallTargets;
    std::vector<std::string> StoreTargets;
    std::string Answer;  // unescaped
    std::string Key;     // "" when nothing may be cached
    std::string Value;
};

const MessageCase MESSAGE_CASES[] = {
    {"UnknownCard",
     "Lightnig Blot",
     Reply::Json(R"({"object":"error","code":"not_found","status":404})", 404),
     page(TWO_OFFERS),
     {"/cards/named?fuzzy=Lightnig+Blot"},
     {},
     NOT_FOUND,
     "",
     ""},
    {"WrongCommand",
     "!s lea",
     card("Lightning Bolt"),
     page(TWO_OFFERS),
     {},
     {},
     WRONG_COMMAND,
     "",
     ""},
    {"TransformCard",
     "!s ISD 51",
     card("Delver of Secrets // Insectile Aberration", "transform"),
     page(TWO_OFFERS),
     {"/cards/isd/51"},
     {"http://www.starcitygames.com/results?name=Delver+of+Secrets+"},
     "Оригинальное название: Delver of Secrets | Insectile Aberration\n" + TWO_OFFERS_LINES,
     "Delver of Secrets | Insectile Aberration",
     TWO_OFFERS_CACHED},
    {"PageWithoutRows",
     "island",
     card("Island"),
     page(NO_ROWS),
     {"/cards/named?fuzzy=island"},
     {"http://www.starcitygames.com/results?name=Island"},
     testsupport::NoOffersReply("Island"),
     "Island",
     "[]"},
    // Scryfall down is not "no such card": the member is told to ask again later.
    {"ScryfallDown",
     "Lightning Bolt",
     Reply::Json(R"({"object":"error","code":"unavailable","status":503})", 503),
     page(TWO_OFFERS),
     {"/cards/named?fuzzy=Lightning+Bolt"},
     {},
     UNAVAILABLE,
     "",
     ""},
    // In a chat, members address the community by its mention, which is not part of the name.
    {"ChatMention",
     "[club4242|@cards], lightning bolt",
     card("Lightning Bolt"),
     page(TWO_OFFERS),
     {"/cards/named?fuzzy=lightning+bolt"},
     {"http://www.starcitygames.com/results?name=Lightning+Bolt"},
     BOLT_REPLY,
     "Lightning Bolt",
     TWO_OFFERS_CACHED},
};

class OneMessage : public Dialogue, public testing::WithParamInterface<MessageCase> {};

TEST_P(OneMessage, IsAnsweredOnceWithWhatTheServicesSaid) {
    const MessageCase& row = GetParam();
    onScryfall([reply = row.Scryfall](const RecordedRequest&) { return reply; });
    onStore([reply = row.Store](const RecordedRequest&) { return reply; });
    ASSERT_NO_FATAL_FAILURE(startBot());
    EXPECT_EQ(ask(2000000005, row.Text), escaped(row.Answer));
    EXPECT_EQ(targets(SCRYFALL_HOST), row.ScryfallTargets);
    EXPECT_EQ(targets(STORE_HOST), row.StoreTargets);
    if (row.Key.empty()) {
        EXPECT_EQ(redis().Run({"DBSIZE"}).Integer, 0);
    } else {
        expectCached(row.Key, row.Value);
        EXPECT_EQ(redis().Run({"DBSIZE"}).Integer, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(All, OneMessage, testing::ValuesIn(MESSAGE_CASES),
                         testsupport::CaseName());

// An event of API 5.103 and later: the message in object.message, beside what the member's
// client shows.
std::string messageNewWithClient(std::int64_t peer, std::string_view text, std::string_view payload,
                                 bool inlineKeyboard) {
    std::string message = R"({"date":1683278670,"from_id":612444319,"peer_id":)" +
                          std::to_string(peer) + R"(,"text":)" + jsonString(text);
    if (!payload.empty()) message += R"(,"payload":)" + jsonString(payload);
    message += "}";
    return R"({"group_id":4242,"type":"message_new","event_id":"e2e)" + std::to_string(peer) +
           R"(","v":"5.199","object":{"message":)" + message +
           R"(,"client_info":{"button_actions":["text"],"keyboard":true,"inline_keyboard":)" +
           (inlineKeyboard ? "true" : "false") + R"(,"lang_id":0}},"secret":"e2e-secret"})";
}

// VK's start button sends its text with the start command as payload: the help text, with no
// lookup. The help text is the bot's own, so the test asks only that it says how to ask.
TEST_F(Dialogue, TheStartButtonGetsTheHelpText) {
    ASSERT_NO_FATAL_FAILURE(startBot());
    const std::string target =
        answerTo(messageNewWithClient(31, "Начать", R"({"command":"start"})", true));
    const std::string help = testsupport::QueryValue(target, "message");
    EXPECT_THAT(help, testing::HasSubstr("Lightning Bolt"));
    EXPECT_THAT(help, testing::HasSubstr("!s lea 161"));
    EXPECT_EQ(testsupport::QueryValue(target, "v"), "5.95");
    EXPECT_THAT(to(SCRYFALL_HOST), testing::IsEmpty());
    EXPECT_EQ(redis().Run({"DBSIZE"}).Integer, 1) << "the memory of the event, nothing else";
    // The same words typed are asked the same.
    EXPECT_EQ(ask(32, "ПОМОЩЬ"), escaped(help));
}

// A name that matches several cards (Scryfall's real answer for "aust"): the suggestions of
// Scryfall's autocomplete, as text and, for a client that shows them, as an inline keyboard sent
// with the API version that takes it.
TEST_F(Dialogue, AnAmbiguousNameGetsSuggestionsWithAKeyboard) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    const std::string ambiguous = testsupport::ReadFile(
        testsupport::Fixtures() + "/scryfall/error_404_ambiguous_named_fuzzy_aust.json");
    onScryfall([ambiguous](const RecordedRequest& r) {
        if (r.Target.starts_with("/cards/autocomplete")) {
            return Reply::Json(
                R"({"object":"catalog","total_values":3,"data":["Austere Command",)"
                R"("Delver of Secrets // Insectile Aberration","Faustian Bargain"]})");
        }
        return Reply::Json(ambiguous, 404);
    });
    ASSERT_NO_FATAL_FAILURE(startBot({"CARDBOT_NAME_CACHE_TTL=86400"}));
    const std::string target = answerTo(messageNewWithClient(2000000007, "aust", "", true));

    static const std::regex SHAPE(
        "/method/messages\\.send\\?access_token=e2e-token&peer_id=2000000007"
        "&message=([^&]*)&keyboard=([^&]*)&v=5\\.131&random_id=(0|[1-9][0-9]{0,9})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(target, m, SHAPE)) << target;
    EXPECT_EQ(m[1].str(), escaped("Уточните название:\nAustere Command\n"
                                  "Delver of Secrets // Insectile Aberration\nFaustian Bargain"));
    EXPECT_EQ(testsupport::QueryValue(target, "keyboard"),
              R"({"inline":true,"buttons":[)"
              R"([{"action":{"type":"text","label":"Austere Command",)"
              R"("payload":"{\"card\":\"Austere Command\"}"},"color":"secondary"}],)"
              R"([{"action":{"type":"text","label":"Delver of Secrets",)"
              R"("payload":"{\"card\":\"Delver of Secrets // Insectile Aberration\"}"},)"
              R"("color":"secondary"}],)"
              R"([{"action":{"type":"text","label":"Faustian Bargain",)"
              R"("payload":"{\"card\":\"Faustian Bargain\"}"},"color":"secondary"}]]})");
    EXPECT_EQ(targets(SCRYFALL_HOST),
              (std::vector<std::string>{"/cards/named?fuzzy=aust", "/cards/autocomplete?q=aust"}));
    EXPECT_EQ(redis().Run({"EXISTS", "cardbot:name:fuzzy:aust"}).Integer, 0)
        << "an ambiguous name is not kept";
    EXPECT_EQ(redis().Run({"DBSIZE"}).Integer, 1) << "the memory of the event, nothing else";

    // A client without inline keyboards gets the same names as text, sent as every other reply.
    const std::string plain = answerTo(messageNewWithClient(2000000008, "aust", "", false));
    EXPECT_EQ(testsupport::QueryValue(plain, "keyboard"), "<absent>");
    EXPECT_EQ(testsupport::QueryValue(plain, "v"), "5.95");
    EXPECT_EQ(testsupport::QueryValue(plain, "message"),
              testsupport::QueryValue(target, "message"));
}

TEST_F(Dialogue, TheSpelledOutFailureTextTravelsAsOnTheWire) {
    // One literal of the wire form, so that the test's own escaper is not its only witness.
    onScryfall([](const RecordedRequest&) {
        return Reply::Json(R"({"object":"error","code":"not_found","status":404})", 404);
    });
    ASSERT_NO_FATAL_FAILURE(startBot());
    EXPECT_EQ(
        ask(1, "x"),
        "%D0%9A%D0%B0%D1%80%D1%82%D0%B0+%D0%BD%D0%B5+%D0%BD%D0%B0%D0%B9%D0%B4%D0%B5%D0%BD%D0%B0");
}

TEST_F(Dialogue, WithRedisStoppedAnswersStillComeAndNothingIsCached) {
    ASSERT_NO_FATAL_FAILURE(startBot());
    EXPECT_EQ(ask(11, "Lightning Bolt"), escaped(BOLT_REPLY));  // the pool has a connection now
    redis_->Stop();
    EXPECT_EQ(ask(12, "Lightning Bolt"), escaped(BOLT_REPLY));
    EXPECT_EQ(ask(13, "Lightning Bolt"), escaped(BOLT_REPLY));
    EXPECT_THAT(targets(STORE_HOST), testing::SizeIs(3))
        << "every question without Redis is a miss";

    // A fresh server (nothing persisted): once the pool has reconnected, misses are written
    // again. Reconnects are paced, so the first questions may still find it away.
    redis_->Start();
    std::int64_t peer = 100;
    const bool cachedAgain = Eventually(
        [&] {
            EXPECT_EQ(ask(++peer, "Lightning Bolt"), escaped(BOLT_REPLY));
            return redis().Run({"EXISTS", "Lightning Bolt"}).Integer == 1;
        },
        15s);
    EXPECT_TRUE(cachedAgain) << "after " << peer - 100 << " questions";
    expectCached("Lightning Bolt", TWO_OFFERS_CACHED);
}

TEST_F(Dialogue, ABurstOfMessagesGetsOneOwnReplyEach) {
    // Each message is a card of its own ("card 17" is "Card 17", offered for $17), so that a
    // reply that went to the wrong conversation, or twice, shows.
    onScryfall([](const RecordedRequest& r) {
        const auto number = r.Target.substr(r.Target.rfind('+') + 1);
        return card("Card " + number);
    });
    onStore([](const RecordedRequest& r) {
        const auto number = r.Target.substr(r.Target.rfind('+') + 1);
        return page(
            "<table><tr class=\"deckdbbody_row\"><td class=\"search_results_1\"><b><a "
            "href=\"/p/" +
            number + "\">Card</a></b></td><td class=\"search_results_2\">Set " + number +
            "</td><td class=\"search_results_9\">$" + number + "</td></tr></table>");
    });
    // The production pace of one fuzzy lookup per 500 ms would stretch the 300 lookups over
    // 150 s; the fake needs no pace.
    ASSERT_NO_FATAL_FAILURE(
        startBot({"CARDBOT_SCRYFALL_INTERVAL_MS=0", "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS=0"}));

    constexpr int COUNT = 300;
    constexpr std::int64_t FIRST_PEER = 2000000000;
    // Every event is on the wire before the first answer is read.
    std::vector<std::unique_ptr<testsupport::Connection>> connections;
    for (int i = 1; i <= COUNT; ++i) {
        connections.push_back(std::make_unique<testsupport::Connection>(80));
        connections.back()->Send(testsupport::Request(
            "POST", "/callback/message", messageNew(FIRST_PEER + i, "card " + std::to_string(i))));
    }
    int acknowledged = 0;
    for (auto& c : connections) {
        const auto reply = c->Read(false, 20s);
        if (reply && reply->Status == 200 && reply->Body == "ok") ++acknowledged;
    }
    EXPECT_EQ(acknowledged, COUNT);

    sends(COUNT, 60s);
    // Stopping waits for every task still running, so what was sent by then is all there is.
    bot_->Child().Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(bot_->Child().Wait(20s), 0)) << errors();

    std::map<std::int64_t, std::vector<std::string>> byPeer;
    std::set<std::int64_t> randomIds;
    for (const auto& s : sends(COUNT, 0s)) {
        byPeer[s.Peer].push_back(s.Message);
        randomIds.insert(s.RandomId);
    }
    EXPECT_EQ(byPeer.size(), static_cast<std::size_t>(COUNT));
    // A fresh draw per message: one chance pair among 300 draws of 31 bits is rare (2e-5), two
    // are out of the question.
    EXPECT_GE(randomIds.size(), static_cast<std::size_t>(COUNT - 1));
    for (int i = 1; i <= COUNT; ++i) {
        const auto n = std::to_string(i);
        const std::string want = "Оригинальное название: Card " + n + "\nРезультатов: 1\n1. Set " +
                                 n + ": $" + n + "\n/p/" + n + "\n";
        EXPECT_THAT(byPeer[FIRST_PEER + i], testing::ElementsAre(escaped(want))) << "peer " << i;
    }
    EXPECT_THAT(targets(STORE_HOST), testing::SizeIs(COUNT));
    EXPECT_EQ(redis().Run({"DBSIZE"}).Integer, COUNT);
}

TEST_F(Dialogue, OnSigtermTheMessagesInFlightAreStillAnswered) {
    onStore([](const RecordedRequest&) {
        Reply reply = page(TWO_OFFERS);
        reply.Delay = 2s;  // long enough to be in flight when the signal comes
        return reply;
    });
    ASSERT_NO_FATAL_FAILURE(startBot());
    constexpr int COUNT = 6;
    for (int i = 1; i <= COUNT; ++i) ASSERT_NO_FATAL_FAILURE(post(500 + i, "Lightning Bolt"));
    bot_->Child().Signal(SIGTERM);

    EXPECT_TRUE(Eventually([] { return refused(80); }, 1500ms)) << "still accepting";
    EXPECT_TRUE(ExitedWith(bot_->Child().Wait(20s), 0)) << errors();
    std::set<std::int64_t> peers;
    for (const auto& s : sends(COUNT, 0s)) {
        peers.insert(s.Peer);
        EXPECT_EQ(s.Message, escaped(BOLT_REPLY));
    }
    EXPECT_EQ(peers, (std::set<std::int64_t>{501, 502, 503, 504, 505, 506}));
    EXPECT_THAT(to(VK_HOST), testing::SizeIs(COUNT));
}

struct HeldCase {
    const char* Name;
    int Signals;
    // How long after the first signal the process is still expected to wait for the task;
    // well below the bound, so that no timing is measured here.
    std::chrono::milliseconds StillWaitingAfter;
    std::chrono::milliseconds ExitWithin;  // generous
};

const HeldCase HELD_CASES[] = {
    // One signal: the held task is given up once the bounded wait (CARDBOT_DRAIN_TIMEOUT, 5 s
    // here) is over.
    {"OneSignalWaitsBoundedly", 1, 2s, 25s},
    // A second signal does not wait for it any longer.
    {"SecondSignalEndsAtOnce", 2, 300ms, 3s},
};

class HeldUpstream : public Dialogue, public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldUpstream, StopsWithoutTheAnswer) {
    onStore([](const RecordedRequest&) { return Reply().WithAction(Reply::Mode::NeverAnswer); });
    // Well below the HTTP client's bound of 40 s, after which the reply would still go out.
    ASSERT_NO_FATAL_FAILURE(startBot({"CARDBOT_DRAIN_TIMEOUT=5"}));
    ASSERT_NO_FATAL_FAILURE(post(77, "Lightning Bolt"));
    ASSERT_TRUE(Eventually([&] { return !to(STORE_HOST).empty(); }, 5s)) << errors();

    bot_->Child().Signal(SIGTERM);
    EXPECT_TRUE(Eventually([] { return refused(80); }, 1500ms)) << "still accepting";
    std::this_thread::sleep_for(GetParam().StillWaitingAfter);
    EXPECT_TRUE(bot_->Child().Running()) << "did not wait for the task";
    if (GetParam().Signals == 2) bot_->Child().Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(bot_->Child().Wait(GetParam().ExitWithin), 0)) << errors();
    EXPECT_THAT(to(VK_HOST), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(All, HeldUpstream, testing::ValuesIn(HELD_CASES), testsupport::CaseName());

}  // namespace
