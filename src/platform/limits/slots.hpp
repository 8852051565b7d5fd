#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/limits/clock.hpp"

namespace platform::limits {

// One limit a turn needs, as a slot source sees it: its name (the key a shared source keeps it
// under) and the least time between two of its turns.
struct SlotClaim {
    std::string_view Name;
    std::chrono::steady_clock::duration Interval;
};

// Where turns come from: the one step that hands out the next free slot of named limits, so that
// no slot is ever given twice. The Limiter queues its callers and asks for a slot only for the
// one next in line of each limit; it then waits, on the caller's own timer, until that slot.
// Two kinds: LocalSlots below for one process, and a source shared by several processes through
// Redis (one server-side script per step, falling back to LocalSlots when Redis does not answer
// within its bound). Times are those of the source's Clock (Time()), which the Limiter over it
// keeps too; a shared source converts them to its own. Safe for concurrent use.
class SlotSource {
public:
    virtual ~SlotSource() = default;

    // The clock of every time this source takes and gives.
    const std::shared_ptr<Clock>& Time() const noexcept { return clock_; }

    // Reserves one slot in every limit of `claims` at once, and gives its time: no earlier than
    // now, than each limit's next free slot, or than the end of its hold. Each limit's next free
    // slot is then one of its intervals after it. Never fails (a shared source falls back to its
    // local one) and never throws; the names stay valid until it completes.
    virtual boost::asio::awaitable<std::chrono::steady_clock::time_point> Reserve(
        std::vector<SlotClaim> claims) = 0;

    // No slot of the limit `name` is given before `until`; a later end of an earlier hold stays.
    virtual void Hold(std::string_view name, std::chrono::steady_clock::time_point until) = 0;

protected:
    explicit SlotSource(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

private:
    const std::shared_ptr<Clock> clock_;
};

// The slots of this process alone: each limit's next free slot in memory, behind a mutex.
class LocalSlots final : public SlotSource {
public:
    explicit LocalSlots(std::shared_ptr<Clock> clock = SteadyClock())
        : SlotSource(std::move(clock)) {}

    boost::asio::awaitable<std::chrono::steady_clock::time_point> Reserve(
        std::vector<SlotClaim> claims) override;
    void Hold(std::string_view name, std::chrono::steady_clock::time_point until) override;

    // The next free slot of `name` (after its last slot, or the end of its hold); nothing for a
    // limit that has every slot free.
    std::optional<std::chrono::steady_clock::time_point> NextFree(std::string_view name);

private:
    std::mutex mutex_;
    // A limit that is absent has every slot free.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> nextFree_;
};

}  // namespace platform::limits
