#pragma once

// How the poller reads VK's answers and builds its requests, reachable by tests; see
// long_poll.hpp for the whole.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/http_client/client.hpp"
#include "vk/long_poll.hpp"

namespace vk::detail {

// A request that did not give what was asked for: the status it puts the poller in (one of the
// failure states) and what an operator may want to read about it.
struct LongPollFault {
    LongPollStatus Kind = LongPollStatus::Unreadable;
    std::int64_t Code = 0;  // VK's error_code, or the HTTP status; 0 when neither
    std::string Text;       // VK's error_msg, or what else went wrong. Outside text: escape it
};

// What groups.getLongPollServer answered: the three values, or a fault.
struct ServerAnswer {
    std::optional<LongPollFault> Fault;
    std::string Server;  // the URL to send a_check to
    std::string Key;
    std::string Ts;

    static ServerAnswer Failing(LongPollFault fault) {
        ServerAnswer answer;
        answer.Fault = std::move(fault);
        return answer;
    }
};

// Reads an outcome of groups.getLongPollServer: {"response": {"server", "key", "ts"}} with all
// three non-empty ("ts" a text or an integer), or {"error": {"error_code", "error_msg"}}. Error
// 5 is BadToken, 15 and 27 NoAccess, 100 BadGroup, any other VkError. No answer: Transport (or
// Timeout); a status of 500 or more, or another that is not 2xx without VK's error: HttpStatus;
// anything else: Unreadable.
ServerAnswer readServerAnswer(const platform::Result<platform::http::Response>& outcome);

// What an a_check answered.
struct CheckAnswer {
    enum class Kind {
        Updates,  // a batch, possibly empty, and the position after it
        Failed,   // {"failed": N}: Failed holds N, Ts the new position when VK gave one
        Fault,
    };
    Kind What = Kind::Fault;
    std::string Ts;
    std::vector<std::string> Updates;  // each element's exact text
    std::int64_t Failed = 0;
    LongPollFault Problem;  // Fault only
};

// Reads an outcome of a_check: {"ts": ..., "updates": [...]} (both needed), or {"failed": N}
// with "ts" for N = 1 (without it: Unreadable). Faults as for readServerAnswer; a_check has no
// "error" object.
CheckAnswer readCheckAnswer(const platform::Result<platform::http::Response>& outcome);

// The groups.getLongPollServer URL; holds the token: never write it out.
std::string serverUrl(std::string_view api, std::string_view token, std::int64_t groupId,
                      std::string_view version);

// The a_check URL on `server` ("https://" put first when it names no scheme), with the key and
// the position query-escaped.
std::string checkUrl(std::string_view server, std::string_view key, std::string_view ts,
                     std::chrono::seconds wait);

// The wait before the try after `failures` failures in a row (1 or more): `first`, doubled for
// each further failure, at most `most`.
std::chrono::milliseconds backoffAfter(int failures, std::chrono::milliseconds first,
                                       std::chrono::milliseconds most) noexcept;

// The Redis scripts of the lease and the kept position (KEYS[1] the lease, KEYS[2] the
// position; ARGV[1] the instance's token). Each answers an integer, or an array of one, so that
// no nil reply is ever asked for.
// Take: SET NX PX ARGV[2] (or renew when the lease is this instance's already); answers
// {1, kept position or ""} when held, {0, ""} when another instance holds it.
extern const std::string_view TAKE_SCRIPT;
// Renew: PEXPIRE ARGV[2] when the lease is still this instance's; 1, else 0.
extern const std::string_view RENEW_SCRIPT;
// Keep: SET the position to ARGV[2] when the lease is still this instance's; 1, else 0.
extern const std::string_view KEEP_SCRIPT;
// Release: DEL the lease when it is still this instance's; 1, else 0.
extern const std::string_view RELEASE_SCRIPT;

}  // namespace vk::detail
