#include "platform/limits/slots.hpp"

#include <algorithm>

namespace platform::limits {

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
        for (const auto& claim : claims) {
            const auto next = slot + claim.Interval;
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
        it->second = std::max(it->second, until);
    } else {
        nextFree_.emplace(std::string(name), until);
    }
}

}  // namespace platform::limits
