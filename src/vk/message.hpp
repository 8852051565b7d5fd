#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/limits/limiter.hpp"

namespace platform {
class Random;
namespace http {
class Client;
}
namespace notes {
class Sink;
}
}  // namespace platform

namespace vk {

// The limit of the Outbox's Limiter that paces messages.send: VK takes about 20 calls a second
// from a community token and refuses the rest with error 6.
inline constexpr std::string_view SEND_LIMIT = "vk-send";

// How often a reply is sent again after a failure that heals (VK's error 10, no answer in time
// or at all, an HTTP 5xx, and error 6 once the reply is Outbox::TooManyWithin old): after
// ResendBase, then twice, four, eight and sixteen times that, each time waiting its turn at the
// pace again. VK's error 6 before then costs none of them (see Message).
inline constexpr int MAX_RESENDS = 5;

// Where and how messages go out, with the limit that paces them, chosen once. The references are
// to objects of the bot (app::Clients) that outlive every send; copies share them.
class Outbox {
public:
    // `limits` paces every messages.send of the process by its limit SEND_LIMIT. A limiter
    // without it is a wiring mistake, which would send unpaced (and have VK refuse replies with
    // error 6): the process stops here, at start (platform::limits::RequireLimits).
    Outbox(platform::http::Client& http, platform::Random& random, std::string api,
           platform::limits::Limiter& limits);

    platform::http::Client& Http;
    platform::Random& Random;
    std::string Api;  // scheme and host, no trailing "/": VK_API, or a fake's origin
    // The wait before the first resend; each further one waits twice the one before. Tests run
    // the schedule in milliseconds.
    std::chrono::milliseconds ResendBase{1000};
    // How long VK's error 6 holds every send back: VK counts the calls of a second, and after
    // one those before the refusal count no more.
    std::chrono::milliseconds TooManyHold{1000};
    // For how long after a reply's first request an error 6 costs none of its resends. A
    // message so waits for VK for as long as VK refuses for the pace, but not for ever: after
    // this an error 6 counts as any failure that heals, and the reply is given up after five.
    // 0: it counts from the first.
    std::chrono::milliseconds TooManyWithin{std::chrono::minutes(5)};
    // Where a reply given up or refused is noted ("[cardbot-vk] ..."), in every mode, at most
    // once a minute per error code: the process's sink. None: platform::notes::StandardError().
    platform::notes::Sink* Notes = nullptr;

    platform::limits::Limiter& Limits() const noexcept { return *limiter_; }
    platform::limits::LimitSet SendLimit() const noexcept { return send_; }

private:
    platform::limits::Limiter* limiter_;
    platform::limits::LimitSet send_;
};

// How one reply ended.
enum class Delivery {
    SentFirstTime,     // VK took the first request
    SentAfterResends,  // VK took a resend
    GivenUp,           // every request failed in a way that heals, or the process is stopping
    Refused,           // VK refused it with another error, or answered what cannot be read
};

// A random_id for one reply: 1 to 2^31 - 1 (VK's int32, and never 0, which asks VK for no check
// of repeats), drawn from `random`.
std::int64_t DrawRandomId(platform::Random& random);

// Sends `message`, cut to what VK takes (FitMessage), to the conversation `userId` with
// messages.send and `randomId` (DrawRandomId's, drawn when the message was accepted, so that
// whichever instance sends it, and however often, VK takes it once), authorised by TOKEN and
// paced by the Outbox's limit; reads VK's answer and sends the very same request again (VK drops
// a second one with the same random_id) while the failure is one that heals, at most
// MAX_RESENDS times. VK's error 6 says the pace is too fast for VK: it holds the limit for
// TooManyHold and slows its pace (for every instance, with shared pacing), each request taken
// eases it back, and the refused request goes first after the hold, without counting among the
// resends while the reply is younger than TooManyWithin. A reply given up or refused is noted
// (Outbox::Notes) with VK's error code, its message (escaped) and the peer id, never the token,
// the text or the random_id. Counted in cardbot_replies_total{outcome} and, for VK's error
// answers, in cardbot_vk_errors_total{code}; the requests in
// cardbot_outside_requests_total{service="vk"}. Takes the Outbox by reference: the caller
// co_awaits it directly, and it outlives the call.
boost::asio::awaitable<Delivery> Message(const Outbox& outbox, std::int64_t userId,
                                         std::string message, std::int64_t randomId);

// The API version of a send with a keyboard, which 5.95 does not take inline; every other send
// keeps 5.95.
inline constexpr std::string_view KEYBOARD_API_VERSION = "5.131";
// VK's error for a keyboard it will not show: "Keyboard format is invalid".
inline constexpr std::int64_t KEYBOARD_REFUSED = 911;

// Message with an inline keyboard (`keyboard`, the JSON text of messages.send's "keyboard"),
// sent with KEYBOARD_API_VERSION. When VK refuses the keyboard (KEYBOARD_REFUSED), the text is
// sent as Message sends it, with the same random_id: VK took nothing with it, and should it have
// taken the first after all, it drops the second. That is noted (at most once a minute) and
// counted in cardbot_vk_errors_total, not as a refused reply.
boost::asio::awaitable<Delivery> MessageWithKeyboard(const Outbox& outbox, std::int64_t userId,
                                                     std::string message, std::string keyboard,
                                                     std::int64_t randomId);

}  // namespace vk
