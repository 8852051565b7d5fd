#include "platform/limits/redis_script_internal.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/limits/redis_slots.hpp"
#include "platform/limits/slots.hpp"
#include "platform/redis/client.hpp"

namespace platform::limits::detail {

namespace asio = boost::asio;
using Micros = std::chrono::microseconds;

namespace {

constexpr std::string_view KEY_PREFIX = "cardbot:limit:";
constexpr std::string_view PACE_PREFIX = "cardbot:pace:";

// The script's KEYS and ARGV are made of entries, one per limit that the run touches: the limits
// of the claim first, in the claim's order, then those with only a hold or a change of pace to
// pass on. Entry e has the keys KEYS[2e - 1] (its next free slot) and KEYS[2e] (its pace, a
// hash), and six numbers from ARGV[2 + 6(e - 1)] on: its rule's interval (0 for a limit with no
// rule known here: its pace is left alone), the span of a hold from now (-1: none), how far
// ahead of now its slot may lie at its rule's pace and at its slowest, how long ago a refused
// turn that slowed it was given (-1: none), and how many requests taken ease it. ARGV[1] is how
// many entries the claim has. All times in microseconds.
//
// A slot stored further ahead than it may lie was stored before the server's clock stepped back
// (or by a fault): the limit is taken as free, and stored anew; a cut stored ahead of now is
// likewise taken as long past. The pace (field "pace", absent at the rule's) changes as
// SlowerPace and EasedPace in slots.cpp say, with the same constants, and a refused turn given
// before the last cut (field "cut", on the server's clock) cuts nothing: another instance's
// refusal of the same burst has cut already. A pace back at its rule's is deleted; otherwise it
// expires an hour after its last change, should every instance stop easing it. Answers with the
// slot's distance from the server's now, then the pace of each limit of the claim. Redis 5 and
// later replicate a script by its effects, so TIME may come before the writes. Numbers are
// doubles in Lua: exact for microseconds since 1970 for the next 200 years; stored in decimal
// through '%d', which a bare number argument of redis.call would not be in every version.
constexpr std::string_view SCRIPT = R"lua(
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000000 + tonumber(time[2])
local claimed = tonumber(ARGV[1])
local entries = #KEYS / 2
local function arg(e, k) return tonumber(ARGV[1 + 6 * (e - 1) + k]) end
local function decimal(n) return string.format('%d', n) end
local paces, caps = {}, {}
for e = 1, entries do
  local base = arg(e, 1)
  local stored = redis.call('HMGET', KEYS[2 * e], 'pace', 'cut')
  local pace = math.max(base, tonumber(stored[1]) or 0)
  local cut = tonumber(stored[2]) or 0
  if cut > now then cut = 0 end
  local changed = false
  if base > 0 and arg(e, 6) > 0 and pace > base then
    pace = math.max(base, math.ceil(pace * base / (base + arg(e, 6) * 0.001 * pace)))
    changed = true
  end
  if base > 0 and arg(e, 5) >= 0 and now - arg(e, 5) >= cut then
    pace = math.min(16 * base, math.ceil(pace / 0.75))
    cut = now
    changed = true
  end
  if changed and pace <= base then
    redis.call('DEL', KEYS[2 * e])
  elseif changed then
    redis.call('HSET', KEYS[2 * e], 'pace', decimal(pace), 'cut', decimal(cut))
    redis.call('PEXPIRE', KEYS[2 * e], 3600000)
  end
  paces[e] = pace
  if pace > base then caps[e] = arg(e, 4) else caps[e] = arg(e, 3) end
end
local function free(e)
  local at = tonumber(redis.call('GET', KEYS[2 * e - 1])) or 0
  if at - now > caps[e] then return 0 end
  return at
end
local function store(e, at)
  local ttl = math.ceil((at - now) / 1000) + 1000
  redis.call('SET', KEYS[2 * e - 1], decimal(at), 'PX', decimal(ttl))
end
for e = 1, entries do
  if arg(e, 2) >= 0 then
    local held = now + arg(e, 2)
    if held > free(e) then store(e, held) end
  end
end
local slot = now
for e = 1, claimed do slot = math.max(slot, free(e)) end
for e = 1, claimed do store(e, slot + paces[e]) end
local answer = {slot - now}
for e = 1, claimed do answer[e + 1] = paces[e] end
return answer
)lua";

// The script's SHA-1 in lower-case hex, as EVALSHA wants it.
const std::string& scriptSha() {
    static const std::string sha = [] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(SCRIPT.data(), SCRIPT.size(), digest, &size, EVP_sha1(), nullptr);
        constexpr char HEX[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text += HEX[digest[i] >> 4];
            text += HEX[digest[i] & 0xF];
        }
        return text;
    }();
    return sha;
}

}  // namespace

Clock::duration capOf(Clock::duration longestHold, Clock::duration interval) {
    return longestHold + STALE_INTERVALS * interval;
}

Clock::duration slowestCapOf(Clock::duration longestHold, Clock::duration interval) {
    return capOf(longestHold, PACE_SLOWEST * interval);
}

std::vector<std::string> scriptArgs(const std::vector<ScriptEntry>& entries, std::size_t claimed,
                                    Clock::time_point now, Clock::duration longestHold) {
    const auto micros = [](Clock::duration d) {
        return std::to_string(std::chrono::ceil<Micros>(d).count());
    };
    std::vector<std::string> args;
    args.push_back(std::to_string(2 * entries.size()));
    for (const auto& entry : entries) {
        args.push_back(std::string(KEY_PREFIX) += entry.Name);
        args.push_back(std::string(PACE_PREFIX) += entry.Name);
    }
    args.push_back(std::to_string(claimed));
    for (const auto& entry : entries) {
        args.push_back(micros(entry.Interval));
        // Redis takes no hold longer than the longest it allows: it would take it as stale.
        args.push_back(entry.Until ? micros(std::min(*entry.Until - now, longestHold)) : "-1");
        args.push_back(micros(capOf(longestHold, entry.Interval)));
        args.push_back(micros(slowestCapOf(longestHold, entry.Interval)));
        args.push_back(
            entry.Refused ? micros(std::max(now - *entry.Refused, Clock::duration::zero())) : "-1");
        args.push_back(std::to_string(entry.Eases));
    }
    return args;
}

// EVALSHA, and EVAL when the server answers with an error: its script cache may have been
// flushed or the server restarted (NOSCRIPT). The client does not pass on an error's text, so
// any other error costs one more round trip, which fails as well.
asio::awaitable<Result<Answer>> runScript(std::shared_ptr<const redis::Client> redis,
                                          std::shared_ptr<Clock> clock,
                                          std::vector<std::string> args, std::size_t claimed) {
    std::vector<std::string_view> command{"EVALSHA", scriptSha()};
    command.insert(command.end(), args.begin(), args.end());
    auto reply = co_await redis->Execute(command);
    if (!reply && reply.error() == Errc::Redis) {
        command[0] = "EVAL";
        command[1] = SCRIPT;
        reply = co_await redis->Execute(command);
    }
    const auto at = clock->Now();
    if (!reply) co_return reply.error();
    const auto& parts = reply->Elements;
    if (reply->Type != redis::Reply::Kind::Array || parts.size() != claimed + 1) {
        co_return Errc::Parse;
    }
    Answer answer{{}, at, {}};
    for (const auto& part : parts) {
        if (part.Type != redis::Reply::Kind::Integer) co_return Errc::Parse;
        answer.Paces.emplace_back(Micros(std::max(0LL, part.Integer)));
    }
    answer.Delay = answer.Paces.front();
    answer.Paces.erase(answer.Paces.begin());
    co_return answer;
}

}  // namespace platform::limits::detail
