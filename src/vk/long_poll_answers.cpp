// How the poller reads VK's answers and builds its requests: plain functions of their inputs.
#include "vk/long_poll_internal.hpp"

#include <algorithm>
#include <utility>

#include "platform/json/record.hpp"
#include "platform/text/escape.hpp"

namespace vk {

bool IsHealthy(LongPollStatus status) noexcept {
    return status == LongPollStatus::Polling || status == LongPollStatus::Standby;
}

std::string_view Describe(LongPollStatus status) noexcept {
    switch (status) {
        case LongPollStatus::Starting:
            return "starting: VK has not answered yet";
        case LongPollStatus::Polling:
            return "polling";
        case LongPollStatus::Standby:
            return "standing by: another instance holds the lease and polls";
        case LongPollStatus::Stopped:
            return "stopped";
        case LongPollStatus::Redis:
            return "Redis does not answer, so the lease cannot be taken";
        case LongPollStatus::Transport:
            return "VK cannot be reached";
        case LongPollStatus::Timeout:
            return "VK does not answer in time";
        case LongPollStatus::HttpStatus:
            return "VK answers with an HTTP error status";
        case LongPollStatus::BadToken:
            return "VK refuses the token (error 5): check VK_TOKEN";
        case LongPollStatus::NoAccess:
            return "VK denies access (error 15 or 27): the token needs the community's manage "
                   "right, and the community's Long Poll API must be on";
        case LongPollStatus::BadGroup:
            return "VK refuses a parameter (error 100): check VK_GROUP_ID";
        case LongPollStatus::VkError:
            return "VK answers with an error";
        case LongPollStatus::Unreadable:
            return "VK's answer cannot be read";
    }
    return "unknown";
}

namespace detail {
namespace {

using platform::json::Member;
using platform::json::Target;

// VK's answers: one JSON value, exact keys. Strings are mended rather than refused, so that
// one bad byte in a user's text does not cost the whole batch.
constexpr platform::json::Rules VK_RULES{.ExactKeys = true, .WholeText = true};

bool isDecimal(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A position as VK writes it, a decimal text ("52") or a number (52), from its raw JSON text;
// empty for anything else.
std::string positionOf(const std::string& raw) {
    if (raw.empty() || raw.front() != '"') return isDecimal(raw) ? raw : std::string();
    std::string text;
    const auto read = platform::json::Decode(raw, Target::Text(text), VK_RULES);
    return read.Fitting && isDecimal(text) ? text : std::string();
}

LongPollFault statusFault(long status) {
    return {LongPollStatus::HttpStatus, status, "HTTP status " + std::to_string(status)};
}

// What an outcome is when no body of it need be read: no answer, or a server's failure.
std::optional<LongPollFault> faultBeforeBody(
    const platform::Result<platform::http::Response>& outcome) {
    if (!outcome) {
        const auto& ec = outcome.error();
        if (ec == platform::Errc::Timeout) {
            return LongPollFault{LongPollStatus::Timeout, 0, "no answer in time"};
        }
        if (ec == platform::Errc::TooLarge) {
            return LongPollFault{LongPollStatus::Unreadable, 0, "an answer too large"};
        }
        return LongPollFault{LongPollStatus::Transport, 0, ec.message()};
    }
    if (outcome->Status >= 500) return statusFault(outcome->Status);
    return std::nullopt;
}

LongPollStatus kindOfError(std::int64_t code) noexcept {
    switch (code) {
        case 5:
            return LongPollStatus::BadToken;
        case 15:
        case 27:
            return LongPollStatus::NoAccess;
        case 100:
            return LongPollStatus::BadGroup;
        default:
            return LongPollStatus::VkError;
    }
}

bool success(long status) noexcept { return status >= 200 && status < 300; }

LongPollFault unreadable(std::string what) {
    return {LongPollStatus::Unreadable, 0, std::move(what)};
}

}  // namespace

ServerAnswer readServerAnswer(const platform::Result<platform::http::Response>& outcome) {
    if (auto fault = faultBeforeBody(outcome)) return ServerAnswer::Failing(std::move(*fault));
    bool object = false;
    bool error = false;
    bool response = false;
    std::int64_t code = 0;
    std::string message;
    ServerAnswer answer;
    std::string rawTs;
    const Member errorMembers[] = {{"error_code", Target::Int64(code)},
                                   {"error_msg", Target::Text(message)}};
    const Member responseMembers[] = {{"server", Target::Text(answer.Server)},
                                      {"key", Target::Text(answer.Key)},
                                      {"ts", Target::RawText(rawTs)}};
    const Member members[] = {{"error", Target::RecordIfObject(errorMembers, &error)},
                              {"response", Target::RecordIfObject(responseMembers, &response)}};
    const auto read =
        platform::json::Decode(outcome->Body, Target::RecordIfObject(members, &object), VK_RULES);
    if (read.WellFormed && error) return ServerAnswer::Failing({kindOfError(code), code, message});
    if (!success(outcome->Status)) return ServerAnswer::Failing(statusFault(outcome->Status));
    answer.Ts = positionOf(rawTs);
    if (!read.WellFormed || !object || !response) {
        return ServerAnswer::Failing(unreadable("an answer without a response object"));
    }
    if (answer.Server.empty() || answer.Key.empty() || answer.Ts.empty()) {
        return ServerAnswer::Failing(
            unreadable("a response without a server, a key and a position"));
    }
    return answer;
}

CheckAnswer readCheckAnswer(const platform::Result<platform::http::Response>& outcome) {
    CheckAnswer answer;
    if (auto fault = faultBeforeBody(outcome)) {
        answer.Problem = std::move(*fault);
        return answer;
    }
    if (!success(outcome->Status)) {
        answer.Problem = statusFault(outcome->Status);
        return answer;
    }
    bool object = false;
    std::string rawTs;
    const Member members[] = {{"ts", Target::RawText(rawTs)},
                              {"updates", Target::RawTexts(answer.Updates)},
                              {"failed", Target::Int64(answer.Failed)}};
    const auto read =
        platform::json::Decode(outcome->Body, Target::RecordIfObject(members, &object), VK_RULES);
    answer.Ts = positionOf(rawTs);
    if (!read.Fitting || !object) {
        answer.Updates.clear();
        answer.Problem = unreadable("an answer that is no object of ts and updates");
        return answer;
    }
    if (answer.Failed != 0) {
        answer.Updates.clear();
        if (answer.Failed == 1 && answer.Ts.empty()) {
            answer.Problem = unreadable("failed 1 without a position");
            return answer;
        }
        answer.What = CheckAnswer::Kind::Failed;
        return answer;
    }
    if (answer.Ts.empty()) {
        answer.Updates.clear();
        answer.Problem = unreadable("an answer without a position");
        return answer;
    }
    answer.What = CheckAnswer::Kind::Updates;
    return answer;
}

std::string serverUrl(std::string_view api, std::string_view token, std::int64_t groupId,
                      std::string_view version) {
    std::string url;
    url.append(api).append("/method/groups.getLongPollServer?access_token=").append(token);
    url.append("&group_id=").append(std::to_string(groupId));
    url.append("&v=").append(version);
    return url;
}

std::string checkUrl(std::string_view server, std::string_view key, std::string_view ts,
                     std::chrono::seconds wait) {
    // VK names the server with its scheme; should it ever leave it out, as its older Long Poll
    // for users does, the request still goes over TLS.
    std::string url(server.find("://") == std::string_view::npos ? "https://" : "");
    url.append(server);
    url.push_back(server.find('?') == std::string_view::npos ? '?' : '&');
    url.append("act=a_check&key=").append(platform::text::EscapeQuery(key));
    url.append("&ts=").append(platform::text::EscapeQuery(ts));
    url.append("&wait=").append(std::to_string(wait.count()));
    return url;
}

std::chrono::milliseconds backoffAfter(int failures, std::chrono::milliseconds first,
                                       std::chrono::milliseconds most) noexcept {
    std::chrono::milliseconds wait = first;
    for (int i = 1; i < failures && wait < most; ++i) wait *= 2;
    return std::min(wait, most);
}

// The lease is taken with SET NX PX; an instance that finds its own token there (it lost sight
// of Redis for a while, say) renews it instead. The kept position comes with it, read at once.
const std::string_view TAKE_SCRIPT = R"lua(
if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then
  if redis.call('GET', KEYS[1]) ~= ARGV[1] then return {0, ''} end
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return {1, redis.call('GET', KEYS[2]) or ''}
)lua";

const std::string_view RENEW_SCRIPT = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
)lua";

// Fenced by the lease: an instance that lost it (frozen, or cut off from Redis past its lease)
// cannot move the position back under the one that took over.
const std::string_view KEEP_SCRIPT = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[2], ARGV[2])
return 1
)lua";

const std::string_view RELEASE_SCRIPT = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
return redis.call('DEL', KEYS[1])
)lua";

}  // namespace detail
}  // namespace vk
