#include "platform/limits/pacer.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/any_handler.hpp"

namespace platform::limits {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using TurnHandler = AnyHandler<void(Clock::time_point)>;

struct Turn {
    TurnHandler Handler;
    asio::any_io_executor Work;  // the handler's executor, keeping its run() going meanwhile
};

}  // namespace

// How turns are given: a queued wait's turn is stamped on its own executor, just before its
// coroutine resumes, and the next turn is timed from that stamp. So the spacing holds where the
// caller sends, even when its thread is slow to take up the turn; the pacer's own timer (on a
// strand) only decides when to hand the next turn over.
// Shared with the pending timer and turn handlers, so that a Pacer destroyed meanwhile leaves
// them something alive to find.
struct Pacer::State : std::enable_shared_from_this<Pacer::State> {
    const Clock::duration Interval;
    asio::strand<asio::any_io_executor> Strand;
    asio::steady_timer Timer;  // touched only on Strand

    std::mutex Mutex;
    std::deque<Turn> Queue;
    std::optional<Clock::time_point> Last;  // when the latest turn was taken
    // The chain of turns is running: a timer wait is pending, or a turn has been handed over and
    // not yet taken. While it runs, new waits only queue.
    bool Busy = false;
    bool Closed = false;

    State(asio::any_io_executor executor, Clock::duration interval)
        : Interval(interval), Strand(asio::make_strand(executor)), Timer(Strand) {}

    // Under Mutex.
    bool freeNow(Clock::time_point now) const {
        return Closed || (!Busy && Queue.empty() && (!Last || now - *Last >= Interval));
    }

    std::optional<Clock::time_point> tryTakeNow() {
        std::lock_guard lock(Mutex);
        const auto now = Clock::now();
        if (!freeNow(now)) return std::nullopt;
        if (!Closed) Last = now;
        return now;
    }

    template <class Handler>
    void enqueue(Handler handler) {
        Turn turn;
        turn.Work = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                                 asio::execution::outstanding_work.tracked);
        turn.Handler = TurnHandler(std::move(handler));
        std::lock_guard lock(Mutex);
        Queue.push_back(std::move(turn));
        if (!std::exchange(Busy, true)) {
            asio::post(Strand, [self = shared_from_this()] { self->armTimer(); });
        }
    }

    // On Strand: the head's turn comes Interval after the last one was taken.
    void armTimer() {
        Clock::time_point due;
        {
            std::lock_guard lock(Mutex);
            if (Queue.empty()) {
                Busy = false;
                return;
            }
            due = Last ? *Last + Interval : Clock::now();
        }
        Timer.expires_at(due);
        Timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->fire(); });
    }

    // On Strand: hands the head its turn, to be taken on its own executor.
    void fire() {
        Turn turn;
        {
            std::lock_guard lock(Mutex);
            if (Queue.empty()) {  // close() let them all go
                Busy = false;
                return;
            }
            turn = std::move(Queue.front());
            Queue.pop_front();
        }
        handOver(shared_from_this(), std::move(turn));
    }

    // Takes the turn on the waiter's executor. Should that executor never run it (its
    // io_context destroyed first), the turn is still taken as the handler dies, so that the
    // waits behind it are not stuck.
    static void handOver(std::shared_ptr<State> self, Turn turn) {
        struct Taking {
            std::shared_ptr<State> Owner;
            TurnHandler Handler;
            Taking(std::shared_ptr<State> owner, TurnHandler handler)
                : Owner(std::move(owner)), Handler(std::move(handler)) {}
            Taking(Taking&&) = default;
            Taking& operator=(Taking&&) = delete;
            ~Taking() {
                if (Owner) Owner->taken();
            }
            void operator()() {
                const auto at = std::exchange(Owner, nullptr)->taken();
                std::move(Handler)(at);
            }
        };
        auto executor = turn.Work;
        asio::post(executor, Taking(std::move(self), std::move(turn.Handler)));
    }

    Clock::time_point taken() {
        std::lock_guard lock(Mutex);
        const auto now = Clock::now();
        Last = now;
        if (Queue.empty()) {
            Busy = false;
        } else {
            asio::post(Strand, [self = shared_from_this()] { self->armTimer(); });
        }
        return now;
    }

    void close() {
        std::deque<Turn> queued;
        {
            std::lock_guard lock(Mutex);
            Closed = true;
            queued.swap(Queue);
        }
        for (auto& turn : queued) {
            auto executor = turn.Work;
            asio::post(executor, [handler = std::move(turn.Handler)]() mutable {
                std::move(handler)(Clock::now());
            });
        }
        // A pending wait would hold the timer's io_context busy until it expired.
        asio::post(Strand, [self = shared_from_this()] { self->Timer.cancel(); });
    }
};

Pacer::Pacer(asio::any_io_executor executor, Clock::duration interval)
    : state_(std::make_shared<State>(std::move(executor), interval)) {}

Pacer::~Pacer() { state_->close(); }

asio::awaitable<Clock::time_point> Pacer::Wait() {
    if (const auto now = state_->tryTakeNow()) co_return *now;
    auto initiate = [state = state_.get()](auto handler) { state->enqueue(std::move(handler)); };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(Clock::time_point)>(initiate, asio::use_awaitable);
}

}  // namespace platform::limits
