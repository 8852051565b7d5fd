#include "platform/limits/redis_slots.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/awaitable.hpp"
#include "platform/errors.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/notes/sink.hpp"
#include "platform/redis/client.hpp"

namespace platform::limits {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

namespace {

constexpr std::string_view KEY_PREFIX = "cardbot:limit:";

// KEYS: the limits of the claim, then the limits to hold. ARGV[1]: how many of KEYS the claim
// has; then each claimed limit's interval and each held limit's span, in microseconds. Answers
// with the slot's distance from the server's now, in microseconds. Redis 5 and later replicate
// a script by its effects, so TIME may come before the writes. Numbers are doubles in Lua: exact
// for microseconds since 1970 for the next 200 years; stored in decimal through '%d', which a
// bare number argument of redis.call would not be in every version.
constexpr std::string_view SCRIPT = R"lua(
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000000 + tonumber(time[2])
local claimed = tonumber(ARGV[1])
local function free(key)
  return tonumber(redis.call('GET', key)) or 0
end
local function store(key, at)
  local ttl = math.ceil((at - now) / 1000) + 1000
  redis.call('SET', key, string.format('%d', at), 'PX', string.format('%d', ttl))
end
for i = claimed + 1, #KEYS do
  local held = now + tonumber(ARGV[i + 1])
  if held > free(KEYS[i]) then store(KEYS[i], held) end
end
local slot = now
for i = 1, claimed do slot = math.max(slot, free(KEYS[i])) end
for i = 1, claimed do store(KEYS[i], slot + tonumber(ARGV[i + 1])) end
return slot - now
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

// One series per limit name, registered the first time any source in the process sees the
// name and kept for the process's life, as the registry keeps every series it was given.
const metrics::Counter& fallbacks(std::string_view limit) {
    struct Counters {
        std::mutex Mutex;
        std::map<std::string, std::unique_ptr<metrics::Counter>, std::less<>> ByLimit;
    };
    // Never destroyed: loops may still count while the process exits.
    static auto* const counters = new Counters;
    std::lock_guard lock(counters->Mutex);
    auto it = counters->ByLimit.find(limit);
    if (it == counters->ByLimit.end()) {
        auto counter = std::make_unique<metrics::Counter>(
            "cardbot_limit_fallbacks_total",
            "Turns of a shared limit that took a slot of this instance's own, because Redis did "
            "not answer in time or failed.",
            metrics::Labels{{"limit", limit}});
        it = counters->ByLimit.emplace(std::string(limit), std::move(counter)).first;
    }
    return *it->second;
}

// The notes of shared pacing falling back and resuming. They come in pairs (fell back, shared
// again), which a window would break apart: their own state bounds them, not a throttle.
constexpr notes::Source PACING_NOTES{"[cardbot-limits]", {}};

void writeNote(notes::Sink* sink, std::string_view text) {
    (sink != nullptr ? *sink : notes::StandardError()).Write(PACING_NOTES, text);
}

// What a reservation sends: the script's KEYS and ARGV, and the holds among them.
struct Request {
    std::vector<std::string> Args;  // numkeys, KEYS, ARGV
    std::vector<std::pair<std::string, Clock::time_point>> Holds;
};

struct Answer {
    Clock::duration Delay{};  // from the server's now to the slot
    Clock::time_point At;     // when the answer arrived
};

// EVALSHA, and EVAL when the server answers with an error: its script cache may have been
// flushed or the server restarted (NOSCRIPT). The client does not pass on an error's text, so
// any other error costs one more round trip, which fails as well.
asio::awaitable<Result<Answer>> runScript(std::shared_ptr<const redis::Client> redis,
                                          std::vector<std::string> args) {
    std::vector<std::string_view> command{"EVALSHA", scriptSha()};
    command.insert(command.end(), args.begin(), args.end());
    auto reply = co_await redis->Execute(command);
    if (!reply && reply.error() == Errc::Redis) {
        command[0] = "EVAL";
        command[1] = SCRIPT;
        reply = co_await redis->Execute(command);
    }
    const auto at = Clock::now();
    if (!reply) co_return reply.error();
    if (reply->Type != redis::Reply::Kind::Integer) co_return Errc::Parse;
    co_return Answer{Micros(std::max(0LL, reply->Integer)), at};
}

// One command and the turn waiting for it, on the turn's executor: the command's completion
// and the turn's wake-up run on its one thread and need no lock.
struct Pending {
    explicit Pending(const asio::any_io_executor& executor) : Timer(executor) {}
    asio::steady_timer Timer;  // the bound; cancelled when the answer is in
    std::optional<Result<Answer>> Outcome;
    bool Abandoned = false;  // the turn went on without it
    bool Stalled = false;    // ... because it missed its bound: counted in State::Stalled
};

}  // namespace

struct RedisSlots::State {
    State(std::shared_ptr<const redis::Client> redis, RedisSlotsOptions options)
        : Redis(std::move(redis)), Options(options) {}

    const std::shared_ptr<const redis::Client> Redis;
    const RedisSlotsOptions Options;
    LocalSlots Local;

    std::mutex Mutex;
    bool Sharing = true;      // the latest turn had its slot from Redis; so too before the first
    std::size_t Stalled = 0;  // commands past their bound and still under way
    // Holds not yet known to have reached Redis, by limit.
    std::map<std::string, Clock::time_point, std::less<>> Holds;

    // Nothing while a command is stalled: Redis is not answering, and the turn goes local.
    std::optional<Request> request(const std::vector<SlotClaim>& claims) {
        std::lock_guard lock(Mutex);
        if (Stalled > 0) return std::nullopt;
        const auto now = Clock::now();
        std::erase_if(Holds, [now](const auto& hold) { return hold.second <= now; });
        // This instance's own next free slot of each claimed limit goes as a hold on it too.
        // The Limiter never lets a turn go before it, and after turns this instance paced
        // itself, or a restart that lost the limit's key, Redis would not know of it: the slot
        // it gave would then be pushed later here unseen, next to the slot of another instance.
        std::vector<std::pair<std::string_view, Clock::time_point>> own;
        for (const auto& claim : claims) {
            if (const auto next = Local.NextFree(claim.Name); next && *next > now) {
                own.emplace_back(claim.Name, *next);
            }
        }
        Request out;
        out.Args.push_back(std::to_string(claims.size() + Holds.size() + own.size()));
        for (const auto& claim : claims) out.Args.push_back(std::string(KEY_PREFIX) += claim.Name);
        for (const auto& [name, until] : Holds) {
            out.Args.push_back(std::string(KEY_PREFIX) += name);
            out.Holds.emplace_back(name, until);
        }
        for (const auto& [name, until] : own) out.Args.push_back(std::string(KEY_PREFIX) += name);
        out.Args.push_back(std::to_string(claims.size()));
        for (const auto& claim : claims) {
            out.Args.push_back(std::to_string(std::chrono::ceil<Micros>(claim.Interval).count()));
        }
        const auto span = [now](Clock::time_point until) {
            return std::to_string(std::chrono::ceil<Micros>(until - now).count());
        };
        for (const auto& [name, until] : Holds) out.Args.push_back(span(until));
        for (const auto& [name, until] : own) out.Args.push_back(span(until));
        return out;
    }

    void shared(const std::vector<SlotClaim>& claims, Clock::time_point slot, const Request& sent) {
        // This process's part of each limit, for the turns that may have to go local later.
        for (const auto& claim : claims) Local.Hold(claim.Name, slot + claim.Interval);
        bool resumed = false;
        {
            std::lock_guard lock(Mutex);
            for (const auto& [name, until] : sent.Holds) {
                // Unless a longer hold came meanwhile, which is still to go.
                if (const auto it = Holds.find(name); it != Holds.end() && it->second == until) {
                    Holds.erase(it);
                }
            }
            resumed = !std::exchange(Sharing, true);
        }
        if (resumed) {
            writeNote(Options.Notes,
                      "shared pacing: Redis answers again; turns are shared with the other "
                      "instances again");
        }
    }

    asio::awaitable<Clock::time_point> local(std::vector<SlotClaim> claims, std::string why) {
        for (const auto& claim : claims) fallbacks(claim.Name).Add();
        bool fell = false;
        {
            std::lock_guard lock(Mutex);
            fell = std::exchange(Sharing, false);
        }
        if (fell) {
            writeNote(Options.Notes, "shared pacing: Redis " + why +
                                         "; this instance paces its own turns until it answers");
        }
        co_return co_await Local.Reserve(std::move(claims));
    }

    void settled() {
        std::lock_guard lock(Mutex);
        --Stalled;
    }

    void stalled() {
        std::lock_guard lock(Mutex);
        ++Stalled;
    }
};

RedisSlots::RedisSlots(std::shared_ptr<const redis::Client> redis, RedisSlotsOptions options)
    : state_(std::make_shared<State>(std::move(redis), options)) {}

RedisSlots::~RedisSlots() = default;

asio::awaitable<Clock::time_point> RedisSlots::Reserve(std::vector<SlotClaim> claims) {
    if (claims.empty()) co_return Clock::now();
    // Registered before the first fallback, so that the series shows 0 until then.
    for (const auto& claim : claims) fallbacks(claim.Name);
    auto request = state_->request(claims);
    if (!request) co_return co_await state_->local(std::move(claims), "is not answering");

    const auto executor = co_await asio::this_coro::executor;
    const auto pending = std::make_shared<Pending>(executor);
    pending->Timer.expires_after(state_->Options.AnswerWithin);
    auto onAnswer = [state = state_, pending](std::exception_ptr failure, Result<Answer> answer) {
        if (pending->Abandoned) {
            if (pending->Stalled) state->settled();
            return;
        }
        // Only an allocation can throw in there; the turn then goes local like any failure.
        pending->Outcome = failure ? Result<Answer>(Errc::Exhausted) : std::move(answer);
        pending->Timer.cancel();
    };
    asio::co_spawn(executor, runScript(state_->Redis, request->Args), std::move(onAnswer));
    const auto [ec] = co_await pending->Timer.async_wait(AS_TUPLE);

    if (!pending->Outcome && ec == asio::error::operation_aborted) {
        // The caller was cancelled, which says nothing about Redis. The Limiter drops this slot.
        pending->Abandoned = true;
        co_return co_await state_->Local.Reserve(std::move(claims));
    }
    if (!pending->Outcome) {
        pending->Abandoned = true;
        pending->Stalled = true;
        state_->stalled();
        const auto bound = std::to_string(state_->Options.AnswerWithin.count());
        co_return co_await state_->local(std::move(claims),
                                         "did not answer within " + bound + " ms");
    }
    if (!*pending->Outcome) {
        const auto why = "failed (" + pending->Outcome->error().message() + ")";
        co_return co_await state_->local(std::move(claims), why);
    }
    const auto slot = (*pending->Outcome)->At + (*pending->Outcome)->Delay;
    state_->shared(claims, slot, *request);
    co_return slot;
}

void RedisSlots::Hold(std::string_view name, Clock::time_point until) {
    state_->Local.Hold(name, until);
    std::lock_guard lock(state_->Mutex);
    auto& held = state_->Holds[std::string(name)];
    held = std::max(held, until);
}

std::shared_ptr<SlotSource> MakeSlots(std::shared_ptr<const redis::Client> shared,
                                      notes::Sink* notes) {
    if (!shared) return std::make_shared<LocalSlots>();
    return std::make_shared<RedisSlots>(std::move(shared), RedisSlotsOptions{.Notes = notes});
}

}  // namespace platform::limits
