#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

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
    // Where the notes go that turns stopped, or started again, being shared: the process's sink,
    // which outlives the source. None: notes::StandardError().
    notes::Sink* Notes = nullptr;
};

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
// When Redis has not answered within AnswerWithin, or failed, the turn takes its slot from this
// process's LocalSlots instead, which knows every slot this process was given and every hold:
// the limit is then this process's alone until Redis answers in time again. The first such turn
// writes a note (tagged "[cardbot-limits]"), and the first turn shared again writes another. A
// command that missed its bound is not cancelled (that would close its connection, or count as a
// failed connect and back the pool off): it runs on until the client's own time-outs end it, its
// slot unused, and until it has, turns do not wait for Redis. cardbot_limit_fallbacks_total{limit}
// counts the turns each limit took locally.
//
// Holds go to Redis with this process's next reservation (of any limit), in the same script
// run, and stay in the process until Redis has had them: after a 429 that is at once, since the
// refused request is taken again. A turn that another process had reserved before the hold
// arrived is still given.
//
// Reserve must be awaited on an executor of an io_context run by one thread at a time (the
// Redis client's precondition). Safe for concurrent use.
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

private:
    struct State;
    // Shared with the commands under way, which may outlive this source.
    std::shared_ptr<State> state_;
};

// What CARDBOT_SHARED_PACING asks for: RedisSlots over `shared`, noting on `notes` (see
// RedisSlotsOptions), or LocalSlots when it is null.
std::shared_ptr<SlotSource> MakeSlots(std::shared_ptr<const redis::Client> shared,
                                      notes::Sink* notes = nullptr);

}  // namespace platform::limits
