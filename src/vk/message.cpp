#include "vk/message.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http_client/client.hpp"
#include "platform/json/record.hpp"
#include "platform/limits/clock.hpp"
#include "platform/limits/limiter.hpp"
#include "platform/limits/required.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/notes/sink.hpp"
#include "platform/random.hpp"
#include "platform/text/escape.hpp"
#include "vk/message_internal.hpp"
#include "vk/message_length.hpp"
#include "vk/note_text.hpp"
#include "vk/secrets.hpp"

namespace vk {
namespace {

namespace asio = boost::asio;
using platform::metrics::Counter;

// The notes of replies given up or refused: one a minute per VK error code (the key), since one
// cause (a revoked token, a community whose messages are off) refuses every reply.
constexpr platform::notes::Source REPLY_NOTES{"[cardbot-vk]", std::chrono::minutes(1)};

const platform::http::RequestMetrics VK_REQUESTS("vk");

constexpr const char* REPLIES = "cardbot_replies_total";
constexpr const char* REPLIES_HELP = "Replies to users, by how their sending ended.";
const Counter SENT_FIRST_TIME(REPLIES, REPLIES_HELP, {{"outcome", "sent_first_time"}});
const Counter SENT_AFTER_RESENDS(REPLIES, REPLIES_HELP, {{"outcome", "sent_after_resends"}});
const Counter GIVEN_UP(REPLIES, REPLIES_HELP, {{"outcome", "given_up"}});
const Counter REFUSED(REPLIES, REPLIES_HELP, {{"outcome", "refused"}});

// VK's error answers to messages.send by code: a fixed set of series, those the outbox tells
// apart or that say what is wrong with the community's set-up, and the rest together.
constexpr const char* VK_ERRORS = "cardbot_vk_errors_total";
constexpr const char* VK_ERRORS_HELP = "Error answers of the VK API to messages.send, by code.";
struct ErrorSeries {
    std::int64_t Code;
    Counter Count;
};
const std::array<ErrorSeries, 7> KNOWN_ERRORS = {{
    {5, Counter(VK_ERRORS, VK_ERRORS_HELP, {{"code", "5"}})},      // authorisation
    {6, Counter(VK_ERRORS, VK_ERRORS_HELP, {{"code", "6"}})},      // too many a second
    {7, Counter(VK_ERRORS, VK_ERRORS_HELP, {{"code", "7"}})},      // no permission
    {10, Counter(VK_ERRORS, VK_ERRORS_HELP, {{"code", "10"}})},    // internal error
    {100, Counter(VK_ERRORS, VK_ERRORS_HELP, {{"code", "100"}})},  // a parameter
    {901, Counter(VK_ERRORS, VK_ERRORS_HELP, {{"code", "901"}})},  // the user allows none
    {911, Counter(VK_ERRORS, VK_ERRORS_HELP, {{"code", "911"}})},  // a keyboard refused
}};
const Counter OTHER_ERRORS(VK_ERRORS, VK_ERRORS_HELP, {{"code", "other"}});

void countError(std::int64_t code) {
    for (const auto& known : KNOWN_ERRORS) {
        if (known.Code == code) {
            known.Count.Add();
            return;
        }
    }
    OTHER_ERRORS.Add();
}

// The messages.send URL: the five parameters in their fixed order, the token as it is, the text
// query-escaped; with a keyboard, that (escaped) after the text and the version that takes it.
// Holds a credential: never log it.
std::string messageUrl(std::string_view api, std::string_view token, std::int64_t userId,
                       std::string_view message, std::int64_t randomId,
                       std::string_view keyboard = {}) {
    std::string url;
    url.reserve(api.size() + token.size() + (message.size() + keyboard.size()) * 3 + 112);
    url.append(api).append("/method/messages.send?access_token=").append(token);
    url.append("&peer_id=").append(std::to_string(userId));
    url.append("&message=").append(platform::text::EscapeQuery(message));
    if (keyboard.empty()) {
        url.append("&v=5.95");
    } else {
        url.append("&keyboard=").append(platform::text::EscapeQuery(keyboard));
        url.append("&v=").append(KEYBOARD_API_VERSION);
    }
    url.append("&random_id=").append(std::to_string(randomId));
    return url;
}

// The note of a reply that was given up or refused: one line, with VK's message escaped (it is
// outside text) and cut, and the token taken out should VK ever echo it.
void appendNote(std::string& line, const detail::Answer& answer, std::int64_t userId, int requests,
                std::uint64_t heldBack) {
    line.append("the reply to peer ").append(std::to_string(userId));
    if (answer.What == detail::Answer::Kind::Final) {
        line.append(" was refused: ");
    } else {
        line.append(" was given up after ").append(std::to_string(requests)).append(" requests: ");
    }
    if (answer.Code >= 0) line.append("VK error ").append(std::to_string(answer.Code)).append(", ");
    detail::appendOutsideText(line, answer.Text, TOKEN);
    platform::notes::AppendHeldBack(line, heldBack);
}

platform::notes::Sink& sinkOf(const Outbox& outbox) {
    return platform::notes::OrStandardError(outbox.Notes);
}

void note(const Outbox& outbox, const detail::Answer& answer, std::int64_t userId, int requests) {
    sinkOf(outbox).Note(REPLY_NOTES, answer.Code, [&](std::string& line, std::uint64_t heldBack) {
        appendNote(line, answer, userId, requests, heldBack);
    });
}

// A keyboard VK would not show: every suggestion goes without buttons while it lasts, which the
// operator should know of (a keyboard of this build VK no longer takes, or bot features off).
// Under the error's own key, apart from the notes of replies refused.
void noteKeyboardRefused(const Outbox& outbox, std::int64_t userId) {
    auto& sink = sinkOf(outbox);
    sink.Note(REPLY_NOTES, KEYBOARD_REFUSED, [userId](std::string& line, std::uint64_t heldBack) {
        line.append("VK refused the keyboard of the reply to peer ")
            .append(std::to_string(userId))
            .append(" (VK error 911); the text went without it");
        platform::notes::AppendHeldBack(line, heldBack);
    });
}

// How a run of requests of one reply ended: as Delivery says, or with VK refusing the keyboard
// it carried, which is not the end of the reply yet.
struct Delivered {
    Delivery How = Delivery::GivenUp;
    bool KeyboardRefused = false;
};

// Sends the request `url` of one reply, and the very same again while the failure heals; counts
// and notes how it ended. `keyboard`: a refusal of the keyboard (KEYBOARD_REFUSED) is only
// counted as VK's error and given back, for the caller to send the text without it.
asio::awaitable<Delivered> deliver(const Outbox& outbox, std::int64_t userId, std::string url,
                                   bool keyboard) {
    platform::limits::Limiter& limits = outbox.Limits();
    const auto send = outbox.SendLimit();
    const auto executor = co_await asio::this_coro::executor;
    detail::Answer answer;
    int requests = 0;
    int resends = 0;  // of the MAX_RESENDS
    std::chrono::steady_clock::time_point first{};
    auto place = platform::limits::Place::InLine;
    for (;;) {
        // The turn comes just before the request is sent, and the client's bound starts with it.
        auto turn = co_await limits.Begin(send, place);
        if (!turn) {
            GIVEN_UP.Add();  // the limiter went first: the process is stopping
            co_return Delivered{Delivery::GivenUp};
        }
        if (requests++ == 0) first = turn->At();
        // Built on a line of its own: g++ 12 destroys some temporaries of a co_await's operand
        // twice.
        platform::http::Request request{url, {}, false, &VK_REQUESTS};
        const auto outcome = co_await outbox.Http.Get(std::move(request));
        // Arrived at VK by now, if at all: the pace's window counts it no further.
        turn->End();
        answer = detail::readAnswer(outcome);
        if (answer.What == detail::Answer::Kind::Sent) {
            limits.Ease(send);
            (requests == 1 ? SENT_FIRST_TIME : SENT_AFTER_RESENDS).Add();
            co_return Delivered{requests == 1 ? Delivery::SentFirstTime
                                              : Delivery::SentAfterResends};
        }
        if (answer.Code >= 0) countError(answer.Code);
        if (answer.What == detail::Answer::Kind::Final) {
            if (keyboard && answer.Code == KEYBOARD_REFUSED) {
                co_return Delivered{Delivery::Refused, true};
            }
            REFUSED.Add();
            note(outbox, answer, userId, requests);
            co_return Delivered{Delivery::Refused};
        }
        // A resend has waited its turn once already: it goes before those still waiting for
        // their first, so that replies keep roughly the order of their messages.
        place = platform::limits::Place::Ahead;
        if (answer.Code == detail::TOO_MANY_REQUESTS) {
            // The sends came faster than VK takes: every one waits until VK's count of the
            // second has passed, and they go on slower. The refusal was the pace's, not the
            // reply's: sent again first once the hold is over, at no cost of its resends, as
            // long as its first request is recent enough.
            limits.Slow(send, turn->At());
            limits.Hold(send, outbox.TooManyHold);
            if (limits.Time()->Now() - first < outbox.TooManyWithin) continue;
        }
        if (resends == MAX_RESENDS) break;
        {
            // On the limiter's clock, as the holds and turns are; let go once it has passed, as
            // a test's clock needs to know.
            platform::limits::Timer pause(executor, limits.Time());
            pause.ExpiresAfter(outbox.ResendBase * (1 << resends));
            co_await pause.AsyncWait(asio::as_tuple(asio::use_awaitable));
        }
        ++resends;
    }
    GIVEN_UP.Add();
    note(outbox, answer, userId, requests);
    co_return Delivered{Delivery::GivenUp};
}

}  // namespace

namespace detail {

Answer readAnswer(const platform::Result<platform::http::Response>& outcome) {
    using Kind = Answer::Kind;
    if (!outcome) {
        const auto& ec = outcome.error();
        if (ec == platform::Errc::Timeout) return {Kind::Heals, TIMED_OUT, "no answer in time"};
        if (ec == platform::Errc::TooLarge) return {Kind::Final, UNREADABLE, "an answer too large"};
        return {Kind::Heals, NO_ANSWER, "no answer: " + ec.message()};
    }
    const long status = outcome->Status;
    const std::string statusText = "HTTP status " + std::to_string(status);
    if (status >= 500) return {Kind::Heals, HTTP_STATUS, statusText};

    using platform::json::Member;
    using platform::json::Target;
    bool object = false;
    bool error = false;
    std::int64_t code = 0;
    std::string message;
    const Member errorMembers[] = {{"error_code", Target::Int64(code)},
                                   {"error_msg", Target::Text(message)}};
    const Member answer[] = {{"error", Target::RecordIfObject(errorMembers, &error)}};
    const platform::json::Rules rules{.ExactKeys = true, .WholeText = true};
    const auto read =
        platform::json::Decode(outcome->Body, Target::RecordIfObject(answer, &object), rules);
    if (!read.WellFormed || !object) {
        return {Kind::Final, UNREADABLE, "an answer that is no JSON object, with " + statusText};
    }
    if (error) return {code == 6 || code == 10 ? Kind::Heals : Kind::Final, code, message};
    if (status < 200 || status >= 300) return {Kind::Final, HTTP_STATUS, statusText};
    return {Kind::Sent, 0, {}};
}

}  // namespace detail

Outbox::Outbox(platform::http::Client& http, platform::Random& random, std::string api,
               platform::limits::Limiter& limits)
    : Http(http),
      Random(random),
      Api(std::move(api)),
      limiter_(&limits),
      send_(platform::limits::RequireLimits(limits, {SEND_LIMIT}, "the VK outbox")) {}

std::int64_t DrawRandomId(platform::Random& random) {
    // The top 31 of 63 random bits, drawn again in the one case in 2^31 that gives 0.
    for (;;) {
        if (const std::int64_t id = random.Int63() >> 32; id != 0) return id;
    }
}

boost::asio::awaitable<Delivery> Message(const Outbox& outbox, std::int64_t userId,
                                         std::string message, std::int64_t randomId) {
    // One random_id for every request of the reply, so that VK takes at most one of them.
    std::string url =
        messageUrl(outbox.Api, TOKEN, userId, FitMessage(std::move(message)), randomId);
    const Delivered delivered = co_await deliver(outbox, userId, std::move(url), false);
    co_return delivered.How;
}

boost::asio::awaitable<Delivery> MessageWithKeyboard(const Outbox& outbox, std::int64_t userId,
                                                     std::string message, std::string keyboard,
                                                     std::int64_t randomId) {
    message = FitMessage(std::move(message));
    std::string url = messageUrl(outbox.Api, TOKEN, userId, message, randomId, keyboard);
    const Delivered withKeyboard = co_await deliver(outbox, userId, std::move(url), true);
    if (!withKeyboard.KeyboardRefused) co_return withKeyboard.How;
    // The same reply with the same random_id, without the keyboard.
    noteKeyboardRefused(outbox, userId);
    url = messageUrl(outbox.Api, TOKEN, userId, message, randomId);
    const Delivered plain = co_await deliver(outbox, userId, std::move(url), false);
    co_return plain.How;
}

}  // namespace vk
