#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/limits/slots.hpp"

namespace platform::limits {

// One named limit: the least time between two of its turns. "At most N a second, spread evenly"
// is an interval of 1/N s.
struct LimitRule {
    std::string Name;
    std::chrono::steady_clock::duration Interval;
};

// Some of one Limiter's limits, chosen by name once (Limiter::Select) so that a turn costs no
// name lookups. Meaningful only to the limiter that made it. Empty: no limit, a turn at once.
class LimitSet {
public:
    LimitSet() = default;

private:
    friend class Limiter;
    explicit LimitSet(std::uint64_t bits) : bits_(bits) {}
    std::uint64_t bits_ = 0;  // bit i: the limiter's limit i
};

// What a metrics page shows of one limit; plain counters, read on demand.
struct LimitFigures {
    std::string Name;
    std::uint64_t Turns = 0;                       // given since the limiter was made
    std::chrono::steady_clock::duration Waited{};  // by those turns together, from Take to turn
    std::size_t Queued = 0;                        // waiting now, the next in line included
};

// Where a turn joins the queue of each of its limits.
enum class Place {
    InLine,  // behind every turn already waiting
    Ahead,   // in front of them, behind earlier Ahead turns only: a request sent again after a
             // hold (HTTP 429) that should not go to the back of the queue it was let out of
};

// Named rate limits, each a minimum spacing between its turns; a turn may need several at once
// (and then takes the first time that all of them allow). Turns wait in one queue per limit,
// first come first served but for Place::Ahead, without bound, and are never dropped. A waiting
// turn sleeps on a timer of its own on the caller's executor: no thread, no executor or strand
// of the limiter's own, so a busy loop elsewhere delays nobody. The turn is given on the
// caller's thread just before Take returns, and the next turn of each of its limits is timed
// from that moment: the spacing holds where the caller sends, even when its loop was slow to
// resume it. Safe for concurrent use from coroutines on any number of io_contexts (a short
// mutex; never held across a wait).
//
// The slots themselves come from a SlotSource, asked only for the turn next in line of each
// limit: LocalSlots for one process, or a source shared through Redis when several processes
// share a limit; the spacing between this process's turns is checked here in any case. Every
// time the limiter reads, waits for and gives is of the source's Clock.
class Limiter {
public:
    // At most 64 limits; names should differ (Select finds the first of a name).
    explicit Limiter(std::vector<LimitRule> limits,
                     std::shared_ptr<SlotSource> slots = std::make_shared<LocalSlots>());
    // Over LocalSlots on `clock`.
    Limiter(std::vector<LimitRule> limits, std::shared_ptr<Clock> clock);
    // Releases every waiting turn: each Take ends with asio::error::operation_aborted.
    ~Limiter();
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    // The limits of these names, or NotFound when one of them is not a limit of this limiter.
    Result<LimitSet> Select(std::initializer_list<std::string_view> names) const;

    // Returns when it is the caller's turn in every limit of `limits`, with the moment the turn
    // was given: the caller then sends at once, and its request's own time-out starts only
    // then. asio::error::operation_aborted, and no turn, when the limiter is destroyed first or
    // the awaiting operation is cancelled (by a signal emitted on the caller's executor).
    boost::asio::awaitable<Result<std::chrono::steady_clock::time_point>> Take(
        LimitSet limits, Place place = Place::InLine);

    // Holds every limit of `limits` back for `span` from now: no turn of theirs, waiting already
    // or to come, is given before it has passed (a later end of an earlier hold stays). With
    // Take(limits, Place::Ahead) next, the request that was refused goes first once it is over.
    void Hold(LimitSet limits, std::chrono::steady_clock::duration span);

    // Each limit's figures, in the order the limits were given.
    std::vector<LimitFigures> Figures() const;

private:
    struct State;

    static boost::asio::awaitable<Result<std::chrono::steady_clock::time_point>> takeTurn(
        std::shared_ptr<State> state, std::uint64_t limits, Place place);

    // Shared with the turns in progress, which may outlive the limiter by the time they take to
    // notice that it has gone.
    std::shared_ptr<State> state_;
};

}  // namespace platform::limits
