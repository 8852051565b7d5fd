#pragma once
// Test support for pacing: a clock for the limits that moves only when the test moves it, so
// that a test asserts the exact times the turns were given at instead of measuring gaps with
// slack for a busy machine, and the loops that drive a test on it. Header-only.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/limits/clock.hpp"

namespace testsupport {

// Starts at START and stands still until the test moves it; the waits armed on it end when it
// reaches their time (with operation_aborted, on each timer's own executor). Make it with
// std::make_shared: wake-ups posted to a loop refer to it weakly. Safe for concurrent use.
class TestClock final : public platform::limits::Clock,
                        public std::enable_shared_from_this<TestClock> {
public:
    // Far from the steady clock's zero, so that a time before it is still a time.
    static constexpr time_point START = time_point{} + std::chrono::hours(24 * 365);

    time_point Now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void Arm(boost::asio::steady_timer& timer, time_point at) override {
        std::lock_guard lock(mutex_);
        forget(&timer);
        if (at <= now_) {
            timer.expires_at(time_point{});  // its time has come: the wait ends at once
            return;
        }
        timer.expires_at(time_point::max());
        if (at != time_point::max()) armed_.push_back({&timer, at, ++armings_});
        changed_.notify_all();
    }

    void Disarm(boost::asio::steady_timer& timer) noexcept override {
        std::lock_guard lock(mutex_);
        forget(&timer);
        changed_.notify_all();
    }

    // Moves to `at` (never back) and ends every wait armed for then or earlier.
    void AdvanceTo(time_point at) {
        std::lock_guard lock(mutex_);
        advanceLocked(at);
    }
    void Advance(duration span) { AdvanceTo(Now() + span); }

    // The earliest time a wait is armed for; nothing when none is.
    std::optional<time_point> Next() const {
        std::lock_guard lock(mutex_);
        return nextLocked();
    }

    // Moves to Next() and returns true; false, not moving, when no wait is armed, when a waiter
    // woken by the last move has not yet armed its timer again or let it go (it may still arm an
    // earlier wait, or read the time it was woken for), or
    // when a wait is armed for `horizon` or more ahead: one the test means never to reach, such
    // as the bound on an answer still on its way, which must not see the clock move meanwhile.
    // Decided and done at once, so that no wait is armed in between.
    bool AdvanceToNext(duration horizon = duration::max()) {
        std::lock_guard lock(mutex_);
        if (!fired_.empty() || armed_.empty()) return false;
        for (const auto& wait : armed_) {
            if (wait.At - now_ >= horizon) return false;
        }
        advanceLocked(*nextLocked());
        return true;
    }

    // Waits armed for a time.
    std::size_t Armed() const {
        std::lock_guard lock(mutex_);
        return armed_.size();
    }

    // Blocks until a wait is armed or disarmed, or `timeout` has passed.
    void AwaitChange(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        const auto seen = changes_;
        changed_.wait_for(lock, timeout, [&] { return changes_ != seen; });
    }

private:
    struct Wait {
        boost::asio::steady_timer* Timer;
        time_point At;
        std::uint64_t Arming;  // tells a re-armed timer from the wait that was woken
        bool Delivered = false;
    };

    void advanceLocked(time_point at) {
        now_ = std::max(now_, at);
        const auto due = std::stable_partition(armed_.begin(), armed_.end(),
                                               [this](const Wait& a) { return a.At > now_; });
        for (auto it = due; it != armed_.end(); ++it) {
            fired_.push_back(*it);
            auto wake = [weak = weak_from_this(), fired = *it] {
                if (const auto self = weak.lock()) self->deliver(fired);
            };
            boost::asio::post(it->Timer->get_executor(), std::move(wake));
        }
        armed_.erase(due, armed_.end());
        changed_.notify_all();
    }

    // The wake-up stays outstanding until its waiter has acted on it, arming its timer again or
    // letting it go: until then the clock must not move, or the waiter would read a later time
    // than the one it was woken for.
    void deliver(const Wait& fired) {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(fired_.begin(), fired_.end(), [&](const Wait& f) {
            return f.Timer == fired.Timer && f.Arming == fired.Arming;
        });
        if (it == fired_.end() || it->Delivered) return;  // re-armed or gone since
        it->Delivered = true;
        fired.Timer->cancel();
        ++changes_;
        changed_.notify_all();
    }

    // Under the lock, here and below.
    void forget(boost::asio::steady_timer* timer) {
        std::erase_if(armed_, [timer](const Wait& a) { return a.Timer == timer; });
        std::erase_if(fired_, [timer](const Wait& a) { return a.Timer == timer; });
        ++changes_;
    }

    std::optional<time_point> nextLocked() const {
        if (armed_.empty()) return std::nullopt;
        return std::min_element(armed_.begin(), armed_.end(),
                                [](const Wait& a, const Wait& b) { return a.At < b.At; })
            ->At;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    time_point now_ = START;
    std::vector<Wait> armed_;
    std::vector<Wait> fired_;  // woken, and not yet armed again or let go
    std::uint64_t armings_ = 0;
    std::uint64_t changes_ = 0;
};

// Runs `contexts` on this thread, one after the other, until `done()` holds. Whenever none of
// them has anything left to run and `settled()` says that nothing else is under way (a request
// in flight whose answer would arm a wait, say), `clock` moves to the next time a wait is armed
// for (within `horizon`: see AdvanceToNext). Several loops on one thread so are never half way
// through acting on a time when it moves. Throws (a test failure) when `done()` does not hold
// within `limit` of the steady clock.
template <class Done, class Settled>
void RunOnClock(const std::vector<boost::asio::io_context*>& contexts, TestClock& clock, Done done,
                Settled settled, TestClock::duration horizon = TestClock::duration::max(),
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("not done in time on the test clock");
        }
        std::size_t ran = 0;
        for (auto* context : contexts) {
            context->restart();
            ran += context->poll();
        }
        if (ran > 0) continue;
        if (settled() && clock.AdvanceToNext(horizon)) continue;
        // Waiting for something outside the loops: a fake, Redis, another thread.
        bool any = false;
        for (auto* context : contexts) {
            context->restart();
            any = context->run_one_for(std::chrono::milliseconds(1)) > 0 || any;
        }
        if (!any) std::this_thread::yield();
    }
}

template <class Done, class Settled>
void RunOnClock(boost::asio::io_context& context, TestClock& clock, Done done, Settled settled,
                TestClock::duration horizon = TestClock::duration::max(),
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    RunOnClock(std::vector<boost::asio::io_context*>{&context}, clock, done, settled, horizon,
               limit);
}

template <class Done>
void RunOnClock(boost::asio::io_context& context, TestClock& clock, Done done) {
    RunOnClock(context, clock, done, [] { return true; });
}

// For loops that run on threads of their own: moves `clock` to the next time a wait is armed
// for (within `horizon`) whenever `settled()` holds and every wake-up has reached its loop,
// until `done()` holds. Throws when that takes longer than `limit` of the steady clock.
template <class Done, class Settled>
void DriveClock(TestClock& clock, Done done, Settled settled,
                TestClock::duration horizon = TestClock::duration::max(),
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("not done in time on the test clock");
        }
        if (settled() && clock.AdvanceToNext(horizon)) continue;
        clock.AwaitChange(std::chrono::milliseconds(5));
    }
}

}  // namespace testsupport
