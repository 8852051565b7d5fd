#include "platform/limits/limiter.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/awaitable.hpp"

namespace platform::limits {

namespace asio = boost::asio;

namespace {

constexpr std::size_t MAX_LIMITS = 64;  // the bits of a LimitSet

template <class Visit>
void forEachLimit(std::uint64_t bits, Visit visit) {
    for (; bits != 0; bits &= bits - 1) visit(static_cast<std::size_t>(std::countr_zero(bits)));
}

// One call of Take, from when it joins its queues until it leaves them. Owned by the queues and
// by the Take coroutine; wake-ups posted to the caller's executor hold it too, so that one
// arriving after the coroutine has ended finds it still there. All fields under State::Mutex
// but the first four, which are set before it is queued and never change.
struct Ticket {
    std::uint64_t Limits = 0;
    bool Ahead = false;
    asio::any_io_executor Executor;  // the caller's: where its timer runs and wake-ups go
    Clock::time_point Began;

    // The slot the source gave while the ticket was next in line; dropped when that stops being
    // so, or a hold reaches past it. A reservation that arrives for an older Epoch is not ours.
    std::optional<Clock::time_point> Slot;
    std::uint64_t Epoch = 0;

    bool Queued = true;      // in the queue of each of its limits
    bool Signalled = false;  // something changed since the coroutine last looked
    Timer* Waits = nullptr;  // the coroutine's timer, while it waits on it
};

struct Limit {
    LimitRule Rule;
    // Ahead tickets first, each part in arrival order. Every queue keeps that one order, so the
    // ticket earliest in it of all that wait is first in each of its queues: some ticket can
    // always go, and no two ever wait for each other.
    std::deque<std::shared_ptr<Ticket>> Queue;
    std::optional<Clock::time_point> LastTurn;  // when the latest turn was given
    Clock::time_point HeldUntil{};

    std::uint64_t Turns = 0;
    Clock::duration Waited{};
};

void dropReservation(Ticket& ticket) {
    ticket.Slot.reset();
    ++ticket.Epoch;
}

}  // namespace

struct Limiter::State : std::enable_shared_from_this<Limiter::State> {
    std::vector<Limit> Limits;  // fixed once made: names and intervals are read without the lock
    std::uint64_t Known = 0;    // the bits of Limits: a set from another limiter keeps only these
    const std::shared_ptr<SlotSource> Slots;
    const std::shared_ptr<Clock> Time;  // the source's

    mutable std::mutex Mutex;
    bool Closed = false;

    State(std::vector<LimitRule> rules, std::shared_ptr<SlotSource> slots)
        : Slots(std::move(slots)), Time(Slots->Time()) {
        if (rules.size() > MAX_LIMITS) rules.resize(MAX_LIMITS);
        for (auto& rule : rules) Limits.push_back(Limit{std::move(rule), {}, {}, {}, 0, {}});
        Known = Limits.size() == MAX_LIMITS ? ~std::uint64_t{0}
                                            : (std::uint64_t{1} << Limits.size()) - 1;
    }

    // What the ticket does next, decided under the lock.
    struct Step {
        enum Kind { Go, Released, Reserve, Wait } What;
        Clock::time_point At{};   // Go: when the turn was given; Wait: until when (max: a wake-up)
        std::uint64_t Epoch = 0;  // Reserve: the ticket's, to be handed back with the slot
    };

    std::shared_ptr<Ticket> enqueue(std::uint64_t limits, Place place,
                                    asio::any_io_executor executor) {
        auto ticket = std::make_shared<Ticket>();
        ticket->Limits = limits;
        ticket->Ahead = place == Place::Ahead;
        ticket->Executor = std::move(executor);
        ticket->Began = Time->Now();
        std::lock_guard lock(Mutex);
        if (Closed) return nullptr;
        forEachLimit(limits, [&](std::size_t i) {
            auto& queue = Limits[i].Queue;
            if (!ticket->Ahead) {
                queue.push_back(ticket);
                return;
            }
            const auto at = std::find_if(queue.begin(), queue.end(),
                                         [](const auto& queued) { return !queued->Ahead; });
            // The one we go in front of is no longer next in line: its slot, if any, is not
            // to be used before ours.
            if (at == queue.begin() && at != queue.end()) dropReservation(**at);
            queue.insert(at, ticket);
        });
        return ticket;
    }

    Step next(Ticket& ticket) {
        std::lock_guard lock(Mutex);
        ticket.Waits = nullptr;
        ticket.Signalled = false;
        if (Closed) return {Step::Released};
        if (!nextInLine(ticket)) return {Step::Wait, Clock::time_point::max()};
        if (!ticket.Slot) return {Step::Reserve, {}, ticket.Epoch};
        // The source's slot, and this process's own last turns: a turn given late (its caller's
        // loop was busy) pushes the next one back by as much.
        auto due = *ticket.Slot;
        forEachLimit(ticket.Limits, [&](std::size_t i) {
            const Limit& limit = Limits[i];
            due = std::max(due, limit.HeldUntil);
            if (limit.LastTurn) due = std::max(due, *limit.LastTurn + limit.Rule.Interval);
        });
        const auto now = Time->Now();
        if (now < due) return {Step::Wait, due};
        give(ticket, now);
        return {Step::Go, now};
    }

    std::vector<SlotClaim> claims(std::uint64_t limits) const {
        std::vector<SlotClaim> out;
        forEachLimit(limits, [&](std::size_t i) {
            out.push_back({Limits[i].Rule.Name, Limits[i].Rule.Interval});
        });
        return out;
    }

    void reserved(Ticket& ticket, std::uint64_t epoch, Clock::time_point slot) {
        std::lock_guard lock(Mutex);
        // Otherwise the slot goes unused: a gap in the limit, never a turn given twice.
        if (ticket.Queued && ticket.Epoch == epoch && nextInLine(ticket)) ticket.Slot = slot;
    }

    void hold(std::uint64_t limits, Clock::time_point until) {
        std::lock_guard lock(Mutex);
        forEachLimit(limits, [&](std::size_t i) {
            Limit& limit = Limits[i];
            limit.HeldUntil = std::max(limit.HeldUntil, until);
            if (limit.Queue.empty()) return;
            // A slot reserved before the hold may fall inside it; a reservation under way too.
            Ticket& first = *limit.Queue.front();
            if (!first.Slot || *first.Slot < until) dropReservation(first);
        });
    }

    // The ticket is leaving without a turn (cancelled, released) or has had it already.
    void leave(Ticket& ticket) {
        std::lock_guard lock(Mutex);
        ticket.Waits = nullptr;
        if (!ticket.Queued) return;
        ticket.Queued = false;
        forEachLimit(ticket.Limits, [&](std::size_t i) {
            auto& queue = Limits[i].Queue;
            const auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& queued) {
                return queued.get() == &ticket;
            });
            const bool wasFirst = it == queue.begin();
            queue.erase(it);
            if (wasFirst) wakeNextInLine(Limits[i]);
        });
    }

    void close() {
        std::lock_guard lock(Mutex);
        Closed = true;
        for (auto& limit : Limits) {
            for (const auto& ticket : limit.Queue) signal(ticket);
        }
    }

    std::vector<LimitFigures> figures() const {
        std::lock_guard lock(Mutex);
        std::vector<LimitFigures> out;
        for (const auto& limit : Limits) {
            out.push_back({limit.Rule.Name, limit.Turns, limit.Waited, limit.Queue.size()});
        }
        return out;
    }

    // Waits on the ticket's own timer until `until`, or until it is signalled, whichever comes
    // first. Armed under the lock, so that a signal cannot slip in between the ticket's last
    // look and the wait: one that came since then makes the wait end at once.
    struct Pause {
        State* Owner;
        Ticket* Waiting;
        Timer* Waits;
        Clock::time_point Until;

        template <class Handler>
        void operator()(Handler&& handler) const {
            std::lock_guard lock(Owner->Mutex);
            Waiting->Waits = Waits;
            Waits->ExpiresAt(Owner->Closed || Waiting->Signalled ? Owner->Time->Now() : Until);
            Waits->AsyncWait(std::forward<Handler>(handler));
        }
    };

    auto pause(Ticket& ticket, Timer& timer, Clock::time_point until) {
        return asio::async_initiate<const std::decay_t<decltype(AS_TUPLE)>&,
                                    void(boost::system::error_code)>(
            Pause{this, &ticket, &timer, until}, AS_TUPLE);
    }

    // Takes the ticket out of its queues however the coroutine ends, its frame destroyed
    // unresumed (its io_context going away) included.
    struct Leaving {
        State& Owner;
        Ticket& Leaver;
        ~Leaving() { Owner.leave(Leaver); }
    };

private:
    // Under the lock, here and below.
    bool nextInLine(const Ticket& ticket) const {
        bool first = true;
        forEachLimit(ticket.Limits, [&](std::size_t i) {
            first = first && Limits[i].Queue.front().get() == &ticket;
        });
        return first;
    }

    void give(Ticket& ticket, Clock::time_point now) {
        forEachLimit(ticket.Limits, [&](std::size_t i) {
            Limit& limit = Limits[i];
            limit.Queue.pop_front();
            limit.LastTurn = now;
            ++limit.Turns;
            limit.Waited += now - ticket.Began;
        });
        ticket.Queued = false;
        forEachLimit(ticket.Limits, [&](std::size_t i) { wakeNextInLine(Limits[i]); });
    }

    void wakeNextInLine(const Limit& limit) {
        if (!limit.Queue.empty() && nextInLine(*limit.Queue.front())) signal(limit.Queue.front());
    }

    // A ticket waiting on its timer is woken on its own executor, the one its timer belongs to.
    void signal(const std::shared_ptr<Ticket>& ticket) {
        ticket->Signalled = true;
        if (ticket->Waits == nullptr) return;
        asio::post(ticket->Executor, [self = shared_from_this(), ticket] {
            std::lock_guard lock(self->Mutex);
            if (ticket->Waits != nullptr) ticket->Waits->Cancel();
        });
    }
};

Limiter::Limiter(std::vector<LimitRule> limits, std::shared_ptr<SlotSource> slots)
    : state_(std::make_shared<State>(std::move(limits), std::move(slots))) {}

Limiter::Limiter(std::vector<LimitRule> limits, std::shared_ptr<Clock> clock)
    : Limiter(std::move(limits), std::make_shared<LocalSlots>(std::move(clock))) {}

Limiter::~Limiter() { state_->close(); }

Result<LimitSet> Limiter::Select(std::initializer_list<std::string_view> names) const {
    std::uint64_t bits = 0;
    for (const auto name : names) {
        const auto& limits = state_->Limits;
        const auto it = std::find_if(limits.begin(), limits.end(),
                                     [&](const Limit& limit) { return limit.Rule.Name == name; });
        if (it == limits.end()) return Errc::NotFound;
        bits |= std::uint64_t{1} << static_cast<std::size_t>(it - limits.begin());
    }
    return LimitSet(bits);
}

asio::awaitable<Result<Clock::time_point>> Limiter::Take(LimitSet limits, Place place) {
    return takeTurn(state_, limits.bits_ & state_->Known, place);
}

void Limiter::Hold(LimitSet limits, Clock::duration span) {
    const auto bits = limits.bits_ & state_->Known;
    const auto until = state_->Time->Now() + span;
    // The source first: a reservation made after the local hold then already falls after it.
    forEachLimit(bits,
                 [&](std::size_t i) { state_->Slots->Hold(state_->Limits[i].Rule.Name, until); });
    state_->hold(bits, until);
}

std::vector<LimitFigures> Limiter::Figures() const { return state_->figures(); }

asio::awaitable<Result<Clock::time_point>> Limiter::takeTurn(std::shared_ptr<State> state,
                                                             std::uint64_t limits, Place place) {
    if (limits == 0) co_return state->Time->Now();
    // Cancellation is read from the state below, not thrown by the co_awaits. Asio keeps that
    // switch for the whole chain of coroutines, not for this frame, so the caller's is put back
    // before the turn is given.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    Timer timer(executor, state->Time);
    Result<Clock::time_point> turn = boost::system::error_code(asio::error::operation_aborted);
    if (const auto ticket = state->enqueue(limits, place, executor)) {
        const State::Leaving leaving{*state, *ticket};  // after the timer: the ticket forgets it
        for (;;) {
            const auto step = state->next(*ticket);
            if (step.What == State::Step::Go) turn = step.At;
            if (step.What == State::Step::Go || step.What == State::Step::Released) break;
            if (step.What == State::Step::Reserve) {
                auto claims = state->claims(limits);
                const auto slot = co_await state->Slots->Reserve(std::move(claims));
                state->reserved(*ticket, step.Epoch, slot);
            } else {
                co_await state->pause(*ticket, timer, step.At);
            }
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none) break;
        }
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return turn;
}

}  // namespace platform::limits
