#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform::limits {

// The time the limits are kept in, and how their waits end: the steady clock in the bot; in a
// test, a clock that moves only when the test moves it, so that the turns it gives fall at exact
// times whatever the machine is doing. Times are steady_clock time points either way. Safe for
// concurrent use.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual time_point Now() const = 0;

    // Makes the next waits of `timer` end at `at` of this clock (time_point::max(): never, only
    // a cancel ends them). The steady clock sets the timer's expiry; another clock may set it to
    // never and cancel the wait itself, on the timer's executor, once its time has come: a wait
    // may then end with operation_aborted at its time, which Timer's users take as its end.
    // Called on the timer's executor, before the wait starts; like expires_at, it ends a wait
    // under way.
    virtual void Arm(boost::asio::steady_timer& timer, time_point at) = 0;
    // `timer` is going away: a clock that keeps it forgets it. On the timer's executor.
    virtual void Disarm(boost::asio::steady_timer& timer) noexcept = 0;
};

// The process's steady clock, for every limit that is given no other; never destroyed.
std::shared_ptr<Clock> SteadyClock();

// A timer on a Clock, for one io_context's thread like asio::steady_timer. Its waits end at
// their time (successfully, or with operation_aborted on a clock that cancels them), or with
// operation_aborted on Cancel or when the awaiting operation is cancelled.
class Timer {
public:
    Timer(const boost::asio::any_io_executor& executor, std::shared_ptr<Clock> clock)
        : clock_(std::move(clock)), timer_(executor) {}
    ~Timer() { clock_->Disarm(timer_); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Sets the time the next waits end at; a wait under way ends (operation_aborted), as
    // asio::steady_timer's does when its expiry is set.
    void ExpiresAt(Clock::time_point at) { clock_->Arm(timer_, at); }
    void ExpiresAfter(Clock::duration span) { ExpiresAt(clock_->Now() + span); }

    template <class Token>
    auto AsyncWait(Token&& token) {
        return timer_.async_wait(std::forward<Token>(token));
    }

    void Cancel() { timer_.cancel(); }

private:
    std::shared_ptr<Clock> clock_;  // before the timer: Disarm runs while the timer still exists
    boost::asio::steady_timer timer_;
};

}  // namespace platform::limits
