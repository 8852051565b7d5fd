#pragma once

// How the outbox reads VK's answers, reachable by tests; see message.hpp for the whole.
#include <cstdint>
#include <string>

#include "platform/errors.hpp"
#include "platform/http_client/client.hpp"

namespace vk::detail {

// What one request of messages.send came to.
struct Answer {
    enum class Kind {
        Sent,   // VK took the message
        Heals,  // worth the same request again later: VK's error 6 or 10, no answer, HTTP 5xx
        Final,  // any other error of VK's, or an answer that cannot be read
    };
    Kind What = Kind::Sent;
    // VK's error_code for its errors (0 when it gave none); one of the codes below otherwise.
    std::int64_t Code = 0;
    // VK's error_msg, or what else went wrong. Outside text: escape it before writing it.
    std::string Text;
};

// VK's error_code for calls beyond the rate VK takes ("Too many requests per second").
inline constexpr std::int64_t TOO_MANY_REQUESTS = 6;

// The codes of failures that are not VK's own errors, below every code VK uses.
inline constexpr std::int64_t NO_ANSWER = -1;    // the request failed below HTTP
inline constexpr std::int64_t TIMED_OUT = -2;    // no whole answer within the client's bound
inline constexpr std::int64_t HTTP_STATUS = -3;  // a 5xx, or another status without VK's error
inline constexpr std::int64_t UNREADABLE = -4;   // an answer that is no JSON object

// Reads one outcome of messages.send. VK answers with HTTP 200 and {"response": <message id>},
// or {"error": {"error_code": N, "error_msg": "..."}}; a JSON object without "error" counts as
// taken (the answer of the peer_ids form is an array). A status of 500 or more heals whatever
// the body says; another status that is not 2xx, without VK's error, is Final.
Answer readAnswer(const platform::Result<platform::http::Response>& outcome);

}  // namespace vk::detail
