/*
 * Hands out turn times from tables in this process's memory: the next free slot of a limit, and
 * the pace that spaces its slots. A reservation takes the earliest moment its limits all allow,
 * then moves each of them on by its current pace. Holds push a next free slot later, while
 * refusals and eases change the pace, which shows from the next reservation on. One mutex guards
 * both tables.
 */
#include "platform/limits/slots.hpp"

#include <algorithm>
#include <cmath>

namespace platform::limits {

namespace {

using Nanos = std::chrono::duration<double, std::nano>;

// Rounded up: a pace is never faster than the arithmetic says.
Clock::duration ceilTo(Nanos span) { return std::chrono::ceil<Clock::duration>(span); }

}  // namespace

Clock::duration SlowerPace(Clock::duration pace, Clock::duration interval) {
    if (interval <= Clock::duration::zero()) return Clock::duration::zero();
    pace = std::max(pace, interval);
    return std::min<Clock::duration>(PACE_SLOWEST * interval, ceilTo(Nanos(pace) / PACE_CUT));
}

Clock::duration EasedPace(Clock::duration pace, Clock::duration interval, std::uint64_t eases) {
    if (interval <= Clock::duration::zero()) return Clock::duration::zero();
    if (pace <= interval) return interval;
    // In rates: 1/pace + eases * PACE_EASE / interval, turned back into a pace.
    const double p = Nanos(pace).count();
    const double i = Nanos(interval).count();
    // The sum of rates with both sides multiplied by p * i, which leaves a single division. With p
    // = 2i and eases * PACE_EASE = 0.5 it gives 2i * i / (i + i) = i, the rule's own interval.
    const double eased = p * i / (i + static_cast<double>(eases) * PACE_EASE * p);
    return std::max(interval, ceilTo(Nanos(eased)));
}

// Completes without suspending: the coroutine is only the shape a shared source needs.
boost::asio::awaitable<Clock::time_point> LocalSlots::Reserve(std::vector<SlotClaim> claims) {
    auto slot = Time()->Now();
    {
        std::lock_guard lock(mutex_);
        for (const auto& claim : claims) {
            if (const auto it = nextFree_.find(claim.Name); it != nextFree_.end()) {
                slot = std::max(slot, it->second);
            }
        }
        // A second pass, since the slot is final only once every limit has been looked at. With
        // limits free at 100 ms and 250 ms the slot is 250 ms, and both move on from there.
        for (const auto& claim : claims) {
            const auto next = slot + paceLocked(claim.Name, claim.Interval);
            if (const auto it = nextFree_.find(claim.Name); it != nextFree_.end()) {
                it->second = next;
            } else {
                nextFree_.emplace(std::string(claim.Name), next);
            }
        }
    }
    co_return slot;
}

std::optional<Clock::time_point> LocalSlots::NextFree(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (const auto it = nextFree_.find(name); it != nextFree_.end()) return it->second;
    return std::nullopt;
}

void LocalSlots::Hold(std::string_view name, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    if (const auto it = nextFree_.find(name); it != nextFree_.end()) {
        // A hold never shortens an earlier one or frees a slot already given.
        it->second = std::max(it->second, until);
    } else {
        nextFree_.emplace(std::string(name), until);
    }
}

Clock::duration LocalSlots::Pace(std::string_view name, Clock::duration interval) {
    std::lock_guard lock(mutex_);
    return paceLocked(name, interval);
}

bool LocalSlots::Slow(std::string_view name, Clock::duration interval, Clock::time_point turn) {
    const auto now = Time()->Now();
    std::lock_guard lock(mutex_);
    auto it = paces_.find(name);
    if (it == paces_.end()) it = paces_.emplace(std::string(name), Paced{interval, {}}).first;
    Paced& paced = it->second;
    // A turn from before the last cut went out at the old pace, so its refusal must not cut again:
    // after a cut at 10 s, a refused turn of 9 s changes nothing.
    if (paced.CutAt && turn < *paced.CutAt) return false;
    paced.Pace = SlowerPace(paced.Pace, interval);
    paced.CutAt = now;
    return true;
}

void LocalSlots::Ease(std::string_view name, Clock::duration interval) {
    std::lock_guard lock(mutex_);
    // The time of the last cut stays when the pace is back at its rule's: a refusal of a turn
    // from before that cut, answered late, is still the same burst.
    if (const auto it = paces_.find(name); it != paces_.end()) {
        it->second.Pace = EasedPace(it->second.Pace, interval);
    }
}

void LocalSlots::Adopt(std::string_view name, Clock::duration interval, Clock::duration pace) {
    std::lock_guard lock(mutex_);
    pace = std::max(pace, interval);
    if (const auto it = paces_.find(name); it != paces_.end()) {
        // May also quicken the pace; CutAt stays, so late refusals are still recognised.
        it->second.Pace = pace;
    } else if (pace > interval) {
        paces_.emplace(std::string(name), Paced{pace, {}});
    }
}

// The caller holds mutex_. A limit without an entry runs at its interval.
Clock::duration LocalSlots::paceLocked(std::string_view name, Clock::duration interval) {
    const auto it = paces_.find(name);
    return it == paces_.end() ? interval : std::max(interval, it->second.Pace);
}

}  // namespace platform::limits
