#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace platform::notes {

// Keeps a note about the same thing from flooding standard error: at most one note per key per
// period, and the note that goes out says how many were held back since the last one. Safe for
// concurrent use (a short lock; notes are rare by nature, and one held back costs only the lock).
// A period of zero lets every note through.
class Throttle {
public:
    using Clock = std::chrono::steady_clock;

    explicit Throttle(Clock::duration period) : period_(period) {}

    // Whether a note about `key` may go out at `now`: then the count of notes held back for that
    // key since the last one that went out (0 for the first); otherwise nothing, and this one is
    // counted as held back.
    std::optional<std::uint64_t> Admit(std::int64_t key, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = keys_.try_emplace(key);
        State& state = it->second;
        if (!fresh && now - state.LastWritten < period_) {
            ++state.HeldBack;
            return std::nullopt;
        }
        state.LastWritten = now;
        return std::exchange(state.HeldBack, 0);
    }

private:
    struct State {
        Clock::time_point LastWritten{};
        std::uint64_t HeldBack = 0;
    };

    const Clock::duration period_;
    std::mutex mutex_;
    std::unordered_map<std::int64_t, State> keys_;
};

}  // namespace platform::notes
