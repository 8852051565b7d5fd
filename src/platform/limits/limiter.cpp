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

// A turn's request, as a limit with a Window counts it.
struct Request {
    std::uint64_t Id = 0;                  // the turn's
    std::optional<Clock::time_point> End;  // when it ended; none while it is under way
};

// How many requests a Window may hold at `pace`; 0: no bound beyond the spacing.
std::size_t windowTurns(const LimitRule& rule, Clock::duration pace) {
    if (rule.Window <= Clock::duration::zero() || pace <= Clock::duration::zero()) return 0;
    const auto turns = static_cast<std::size_t>(rule.Window / pace);
    if (turns > MAX_WINDOW_TURNS) return 0;
    return std::max<std::size_t>(turns, 1);
}

struct Limit {
    LimitRule Rule;
    // Ahead tickets first, each part in arrival order. Every queue keeps that one order, so the
    // ticket earliest in it of all that wait is first in each of its queues: some ticket can
    // always go, and no two ever wait for each other.
    std::deque<std::shared_ptr<Ticket>> Queue;
    std::optional<Clock::time_point> LastTurn;  // when the latest turn was given
    Clock::time_point HeldUntil{};
    // With a Window: the requests of the latest turns, oldest first, until they are more than
    // the Window holds turns back and have ended; and the latest end of those retired.
    std::deque<Request> Requests;
    std::optional<Clock::time_point> RetiredEnd;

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
    std::uint64_t Given = 0;  // turns given so far: the next one's id

    State(std::vector<LimitRule> rules, std::shared_ptr<SlotSource> slots)
        : Slots(std::move(slots)), Time(Slots->Time()) {
        if (rules.size() > MAX_LIMITS) rules.resize(MAX_LIMITS);
        for (auto& rule : rules)
            Limits.push_back(Limit{std::move(rule), {}, {}, {}, {}, {}, 0, {}});
        Known = Limits.size() == MAX_LIMITS ? ~std::uint64_t{0}
                                            : (std::uint64_t{1} << Limits.size()) - 1;
    }

    // What the ticket does next, decided under the lock.
    struct Step {
        enum Kind { Go, Released, Reserve, Wait } What;
        Clock::time_point At{};   // Go: when the turn was given; Wait: until when (max: a wake-up)
        std::uint64_t Epoch = 0;  // Reserve: the ticket's, to be handed back with the slot
        std::uint64_t Id = 0;     // Go: the turn's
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
        // This process's own bounds: its holds, its last turns at their pace (a turn given late,
        // its caller's loop busy, pushes the next one back by as much), and the Windows.
        auto own = Clock::time_point::min();
        auto window = Clock::time_point::min();
        bool underWay = false;
        forEachLimit(ticket.Limits, [&](std::size_t i) {
            Limit& limit = Limits[i];
            const auto pace = Slots->Pace(limit.Rule.Name, limit.Rule.Interval);
            own = std::max(own, limit.HeldUntil);
            if (limit.LastTurn) own = std::max(own, *limit.LastTurn + pace);
            underWay = !windowAllows(limit, pace, window) || underWay;
        });
        // Woken when the request that keeps the Window full ends.
        if (underWay) return {Step::Wait, Clock::time_point::max()};
        const auto now = Time->Now();
        if (!ticket.Slot) {
            // A shared slot taken now and used only when the Window lets it go would be lost to
            // the other processes meanwhile.
            if (now < window) return {Step::Wait, window};
            return {Step::Reserve, {}, ticket.Epoch};
        }
        const auto due = std::max({*ticket.Slot, own, window});
        if (now < due) return {Step::Wait, due};
        const auto id = give(ticket, now);
        return {Step::Go, now, 0, id};
    }

    // A turn's request has ended (or the turn's holder went without saying so).
    void ended(std::uint64_t limits, std::uint64_t id, Clock::time_point at) {
        std::lock_guard lock(Mutex);
        forEachLimit(limits, [&](std::size_t i) {
            Limit& limit = Limits[i];
            const auto it = std::find_if(limit.Requests.rbegin(), limit.Requests.rend(),
                                         [id](const Request& r) { return r.Id == id; });
            if (it == limit.Requests.rend() || it->End) return;
            it->End = at;
            wakeNextInLine(limit);
        });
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
            const auto underWay = std::count_if(limit.Requests.begin(), limit.Requests.end(),
                                                [](const Request& r) { return !r.End; });
            out.push_back({limit.Rule.Name, limit.Turns, limit.Waited, limit.Queue.size(),
                           Slots->Pace(limit.Rule.Name, limit.Rule.Interval),
                           static_cast<std::size_t>(underWay)});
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

    // Whether the Window of `limit` (if any) lets a turn go: false while a request it must wait
    // for is under way; otherwise `due` is moved to no earlier than the Window after the latest
    // end of those requests. The requests retire as they stop mattering.
    static bool windowAllows(Limit& limit, Clock::duration pace, Clock::time_point& due) {
        const auto turns = windowTurns(limit.Rule, pace);
        if (turns == 0) {
            limit.Requests.clear();
            return true;
        }
        // The next turn must wait for every turn `turns` or more before it: all but the latest
        // turns - 1.
        while (limit.Requests.size() >= turns) {
            const auto& oldest = limit.Requests.front();
            if (!oldest.End) return false;
            limit.RetiredEnd = std::max(limit.RetiredEnd.value_or(*oldest.End), *oldest.End);
            limit.Requests.pop_front();
        }
        if (limit.RetiredEnd) due = std::max(due, *limit.RetiredEnd + limit.Rule.Window);
        return true;
    }

    std::uint64_t give(Ticket& ticket, Clock::time_point now) {
        const auto id = ++Given;
        forEachLimit(ticket.Limits, [&](std::size_t i) {
            Limit& limit = Limits[i];
            limit.Queue.pop_front();
            limit.LastTurn = now;
            ++limit.Turns;
            limit.Waited += now - ticket.Began;
            if (limit.Rule.Window > Clock::duration::zero()) limit.Requests.push_back({id, {}});
        });
        ticket.Queued = false;
        forEachLimit(ticket.Limits, [&](std::size_t i) { wakeNextInLine(Limits[i]); });
        return id;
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

struct Limiter::Given {
    Clock::time_point At;
    std::uint64_t Id = 0;
};

asio::awaitable<Result<Clock::time_point>> Limiter::Take(LimitSet limits, Place place) {
    return takeEnded(state_, limits.bits_ & state_->Known, place);
}

asio::awaitable<Result<Limiter::Turn>> Limiter::Begin(LimitSet limits, Place place) {
    return beginTurn(state_, limits.bits_ & state_->Known, place);
}

asio::awaitable<Result<Clock::time_point>> Limiter::takeEnded(std::shared_ptr<State> state,
                                                              std::uint64_t limits, Place place) {
    const auto given = co_await takeTurn(state, limits, place);
    if (!given) co_return given.error();
    state->ended(limits, given->Id, given->At);
    co_return given->At;
}

asio::awaitable<Result<Limiter::Turn>> Limiter::beginTurn(std::shared_ptr<State> state,
                                                          std::uint64_t limits, Place place) {
    const auto given = co_await takeTurn(state, limits, place);
    if (!given) co_return given.error();
    co_return Turn(std::move(state), limits, given->Id, given->At);
}

void Limiter::Slow(LimitSet limits, Clock::time_point turn) {
    forEachLimit(limits.bits_ & state_->Known, [&](std::size_t i) {
        const auto& rule = state_->Limits[i].Rule;
        state_->Slots->Slow(rule.Name, rule.Interval, turn);
    });
}

void Limiter::Ease(LimitSet limits) {
    forEachLimit(limits.bits_ & state_->Known, [&](std::size_t i) {
        const auto& rule = state_->Limits[i].Rule;
        state_->Slots->Ease(rule.Name, rule.Interval);
    });
}

const std::shared_ptr<Clock>& Limiter::Time() const noexcept { return state_->Time; }

Limiter::Turn::Turn(std::shared_ptr<State> state, std::uint64_t limits, std::uint64_t id,
                    Clock::time_point at)
    : state_(std::move(state)), limits_(limits), id_(id), at_(at) {}

Limiter::Turn& Limiter::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        End();
        state_ = std::move(other.state_);
        limits_ = other.limits_;
        id_ = other.id_;
        at_ = other.at_;
    }
    return *this;
}

Limiter::Turn::~Turn() { End(); }

void Limiter::Turn::End() noexcept {
    if (!state_) return;
    const auto state = std::move(state_);
    state->ended(limits_, id_, state->Time->Now());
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

asio::awaitable<Result<Limiter::Given>> Limiter::takeTurn(std::shared_ptr<State> state,
                                                          std::uint64_t limits, Place place) {
    if (limits == 0) co_return Given{state->Time->Now()};
    // Cancellation is read from the state below, not thrown by the co_awaits. Asio keeps that
    // switch for the whole chain of coroutines, not for this frame, so the caller's is put back
    // before the turn is given.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    Timer timer(executor, state->Time);
    Result<Given> turn = boost::system::error_code(asio::error::operation_aborted);
    if (const auto ticket = state->enqueue(limits, place, executor)) {
        const State::Leaving leaving{*state, *ticket};  // after the timer: the ticket forgets it
        for (;;) {
            const auto step = state->next(*ticket);
            if (step.What == State::Step::Go) turn = Given{step.At, step.Id};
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
