#pragma once

#include <chrono>
#include <cstdint>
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
// under) and the least time between two of its turns by its rule (its pace may be slower).
struct SlotClaim {
    std::string_view Name;
    std::chrono::steady_clock::duration Interval;
};

// How a limit's pace adapts when the far end refuses turns for coming too fast (VK's error 6,
// when CARDBOT_VK_RATE is above what VK takes, or something else sends on the same token): each
// refusal cuts the rate to PACE_CUT of what it was, down to its rule's rate over PACE_SLOWEST at
// the least; each request taken raises it by PACE_EASE of its rule's rate, up to that rate and
// never beyond. A cut is much larger than an ease: the rate creeps back over a thousand requests
// taken (at 20 a second, from 15 to 20 in about 250), so that where VK takes fewer than the rule
// allows it is refused again only seldom, and every refusal costs the hold that comes with it.
inline constexpr double PACE_CUT = 0.75;
inline constexpr double PACE_EASE = 0.001;
inline constexpr int PACE_SLOWEST = 16;

// The pace (least time between turns) after one refusal, and after `eases` requests taken, of a
// limit at `pace` whose rule's interval is `interval`. A limit without spacing (interval 0) has
// none either way.
std::chrono::steady_clock::duration SlowerPace(std::chrono::steady_clock::duration pace,
                                               std::chrono::steady_clock::duration interval);
std::chrono::steady_clock::duration EasedPace(std::chrono::steady_clock::duration pace,
                                              std::chrono::steady_clock::duration interval,
                                              std::uint64_t eases = 1);

// Where turns come from: the one step that hands out the next free slot of named limits, so that
// no slot is ever given twice, and each limit's pace. The Limiter queues its callers and asks
// for a slot only for the one next in line of each limit; it then waits, on the caller's own
// timer, until that slot. Two kinds: LocalSlots below for one process, and a source shared by
// several processes through Redis (one server-side script per step, falling back to LocalSlots
// when Redis does not answer within its bound), whose holds and paces then hold for all of them.
// Times are those of the source's Clock (Time()), which the Limiter over it keeps too; a shared
// source converts them to its own. Safe for concurrent use.
class SlotSource {
public:
    virtual ~SlotSource() = default;

    // The clock of every time this source takes and gives.
    const std::shared_ptr<Clock>& Time() const noexcept { return clock_; }

    // Reserves one slot in every limit of `claims` at once, and gives its time: no earlier than
    // now, than each limit's next free slot, or than the end of its hold. Each limit's next free
    // slot is then its pace after it. Never fails (a shared source falls back to its local one)
    // and never throws; the names stay valid until it completes.
    virtual boost::asio::awaitable<std::chrono::steady_clock::time_point> Reserve(
        std::vector<SlotClaim> claims) = 0;

    // No slot of the limit `name` is given before `until`; a later end of an earlier hold stays.
    virtual void Hold(std::string_view name, std::chrono::steady_clock::time_point until) = 0;

    // The least time between two slots of `name` now, as far as this process knows: `interval`
    // (its rule's), or longer after refusals that the requests taken since have not made good.
    virtual std::chrono::steady_clock::duration Pace(
        std::string_view name, std::chrono::steady_clock::duration interval) = 0;
    // The far end refused the turn of `name` given at `turn` for coming too fast: the pace slows
    // (SlowerPace), unless that turn was given before the pace last slowed, when the turns were
    // still paced as before: a burst of refusals is one cut, not one each. Says whether it
    // slowed.
    virtual bool Slow(std::string_view name, std::chrono::steady_clock::duration interval,
                      std::chrono::steady_clock::time_point turn) = 0;
    // A request of `name` was taken: the pace eases (EasedPace), if it is slower than `interval`.
    virtual void Ease(std::string_view name, std::chrono::steady_clock::duration interval) = 0;

protected:
    explicit SlotSource(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

private:
    const std::shared_ptr<Clock> clock_;
};

// The slots of this process alone: each limit's next free slot and pace in memory, behind a
// mutex.
class LocalSlots final : public SlotSource {
public:
    explicit LocalSlots(std::shared_ptr<Clock> clock = SteadyClock())
        : SlotSource(std::move(clock)) {}

    boost::asio::awaitable<std::chrono::steady_clock::time_point> Reserve(
        std::vector<SlotClaim> claims) override;
    void Hold(std::string_view name, std::chrono::steady_clock::time_point until) override;
    std::chrono::steady_clock::duration Pace(std::string_view name,
                                             std::chrono::steady_clock::duration interval) override;
    bool Slow(std::string_view name, std::chrono::steady_clock::duration interval,
              std::chrono::steady_clock::time_point turn) override;
    void Ease(std::string_view name, std::chrono::steady_clock::duration interval) override;
    // Takes `pace` as the pace of `name` (at least `interval`): what a shared source learnt from
    // the other processes. The time of the last cut stays this process's own.
    void Adopt(std::string_view name, std::chrono::steady_clock::duration interval,
               std::chrono::steady_clock::duration pace);

    // The next free slot of `name` (after its last slot, or the end of its hold); nothing for a
    // limit that has every slot free.
    std::optional<std::chrono::steady_clock::time_point> NextFree(std::string_view name);

private:
    struct Paced {
        std::chrono::steady_clock::duration Pace{};
        std::optional<std::chrono::steady_clock::time_point> CutAt;  // when it last slowed
    };

    // Under the lock.
    std::chrono::steady_clock::duration paceLocked(std::string_view name,
                                                   std::chrono::steady_clock::duration interval);

    std::mutex mutex_;
    // A limit that is absent has every slot free.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> nextFree_;
    // A limit that is absent is at its rule's pace and has never slowed.
    std::map<std::string, Paced, std::less<>> paces_;
};

}  // namespace platform::limits
