#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/limits/clock.hpp"
#include "platform/limits/slots.hpp"

namespace platform::redis {
class Client;
}
namespace platform::notes {
class Sink;
}

namespace platform::limits {

struct RedisSlotsOptions {
    // How long a turn waits for Redis's answer before it takes a slot of this process's own.
    std::chrono::milliseconds AnswerWithin{50};
    // Where the notes go that turns stopped, or started again, being shared (tagged
    // "[cardbot-limits]"): the process's sink, which outlives the source. None:
    // notes::StandardError().
    notes::Sink* Notes = nullptr;
    std::shared_ptr<Clock> Time = SteadyClock();
    // The longest hold that goes to Redis (a longer one holds this process alone beyond it): the
    // Scryfall client's cap on Retry-After. With STALE_INTERVALS intervals of a limit on top, it
    // is the furthest ahead a slot of that limit can be; see RedisSlots.
    std::chrono::seconds LongestHold{120};
    // When turns stop being shared: after this many turns in a row found Redis failing or
    // silent, or once the first of them is FallWithin ago, whichever comes first.
    int FallAfter = 3;
    std::chrono::milliseconds FallWithin{1'000};
    // When they are shared again: after this many answers in a row from Redis.
    int ShareAfter = 3;
    // At most one note that turns stopped being shared per this span, and one that they are
    // shared again. A change whose note was held back is made good by a note of the state then,
    // with the first turn after the span.
    std::chrono::seconds NoteEvery{60};
};

// A slot further ahead than LongestHold and this many of its limit's intervals is stale.
inline constexpr int STALE_INTERVALS = 8;

// The slots of every process that reaches the same Redis: each reservation is one script run on
// the server (EVALSHA, EVAL when the server does not have it), which reads the server's clock,
// takes the first slot that every limit of the claim allows and moves each limit's next free
// slot an interval past it, so that no slot is given twice whichever process asks. A limit is
// the key "cardbot:limit:<name>": its next free slot in microseconds of the server's clock,
// expiring a second after that slot has passed. The script answers with the slot's distance from
// the server's now, which is added to the moment the answer arrived: the processes' clocks need
// not agree, and a slot is never early, only late by the answer's way back. The turns of two
// processes may so stand closer than an interval by that much, and by the delay of the earlier
// one's loop in waking up for its turn, which no shared clock sees.
//
// No slot is ever further ahead than LongestHold and STALE_INTERVALS of its limit's intervals
// (a hold, then a turn of each of several processes). One stored further ahead was stored before
// the server's clock stepped back, and would stall every process for as long as the step: the
// script takes that limit as free and stores it anew. An answer further ahead all the same (a
// server that is not what it seems) is refused, and turns stop being shared at once.
//
// When Redis has not answered within AnswerWithin, or failed, the turn takes its slot from this
// process's LocalSlots instead, which knows every slot this process was given and every hold.
// After FallAfter such turns in a row (or FallWithin of them) turns stop being shared: each then
// takes a local slot at once and sends the script only to learn whether Redis answers again,
// without waiting for it or using the slot it gives (a gap in the shared limit, never a slot
// given twice); one such command at a time. After ShareAfter answers in a row turns are shared
// again. Each change writes a note on Notes (throttled: see NoteEvery). A command that missed
// its bound is not cancelled (that would close its connection, or count as a failed connect and
// back the pool off): it runs on until the client's own time-outs end it, its slot unused, and
// until it has, no turn waits for Redis. cardbot_limit_fallbacks_total{limit} counts the turns
// each limit took locally.
//
// Holds go to Redis with this process's next reservation (of any limit), in the same script
// run, and stay in the process until Redis has had them: after a 429 that is at once, since the
// refused request is taken again. A turn that another process had reserved before the hold
// arrived is still given.
//
// Every time is of Options.Time, the AnswerWithin bound and FallWithin included. Reserve must be
// awaited on an executor of an io_context run by one thread at a time (the Redis client's
// precondition). Safe for concurrent use.
class RedisSlots final : public SlotSource {
public:
    // `redis` (shared with the price cache, say) outlives the commands still under way.
    explicit RedisSlots(std::shared_ptr<const redis::Client> redis, RedisSlotsOptions options = {});
    ~RedisSlots() override;
    RedisSlots(const RedisSlots&) = delete;
    RedisSlots& operator=(const RedisSlots&) = delete;

    boost::asio::awaitable<std::chrono::steady_clock::time_point> Reserve(
        std::vector<SlotClaim> claims) override;
    void Hold(std::string_view name, std::chrono::steady_clock::time_point until) override;
    std::chrono::steady_clock::duration Pace(std::string_view name,
                                             std::chrono::steady_clock::duration interval) override;
    bool Slow(std::string_view name, std::chrono::steady_clock::duration interval,
              std::chrono::steady_clock::time_point turn) override;
    void Ease(std::string_view name, std::chrono::steady_clock::duration interval) override;

private:
    struct State;
    // Shared with the commands under way, which may outlive this source.
    std::shared_ptr<State> state_;
};

// What CARDBOT_SHARED_PACING asks for: RedisSlots over `shared` with `options`, or LocalSlots
// when it is null.
std::shared_ptr<SlotSource> MakeSlots(std::shared_ptr<const redis::Client> shared,
                                      RedisSlotsOptions options = {});

}  // namespace platform::limits
