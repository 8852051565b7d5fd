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
//
// With a Window (a second, for VK's "N a second") the limit also holds where its requests
// arrive, over any span of that length: with its pace P (Interval, or slower: SlotSource::Pace),
// at most Window / P of them, however long each took on its way (a new connection's set-up, a
// slow loop, a resend put ahead). A turn is then given only once every turn Window / P or more
// before it has ended (Limiter::Begin) and a Window has passed since the latest of their ends:
// a request arrives before it ends, and after its turn, so no Window holds more of them. It
// costs one answer's time a Window (at 20 a second, 20 turns in each 1.05 s when VK answers in
// 50 ms), and lets at most Window / P requests be under way at once. Above MAX_WINDOW_TURNS a
// Window the spacing alone holds.
struct LimitRule {
    std::string Name;
    std::chrono::steady_clock::duration Interval;
    std::chrono::steady_clock::duration Window{};
};

inline constexpr std::size_t MAX_WINDOW_TURNS = 1000;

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

// What a metrics page shows of one limit (and UnderWay, which tests wait on); plain counters,
// read on demand.
struct LimitFigures {
    std::string Name;
    std::uint64_t Turns = 0;                       // given since the limiter was made
    std::chrono::steady_clock::duration Waited{};  // by those turns together, from Take to turn
    std::size_t Queued = 0;                        // waiting now, the next in line included
    std::chrono::steady_clock::duration Pace{};    // the least time between its turns now
    std::size_t UnderWay = 0;  // with a Window: requests of its turns that have not yet ended
};

// Where a turn joins the queue of each of its limits.
enum class Place {
    InLine,  // behind every turn already waiting
    Ahead,   // in front of them, behind earlier Ahead turns only: a request sent again after a
             // hold (HTTP 429, VK's error 6) that should not go to the back of the queue it was
             // let out of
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
// share a limit; the spacing between this process's turns (at the source's pace, which Slow and
// Ease adapt) and the Windows of its requests are checked here in any case. Every time the
// limiter reads, waits for and gives is of the source's Clock.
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

    class Turn;

    // Returns when it is the caller's turn in every limit of `limits`, with the moment the turn
    // was given: the caller then sends at once, and its request's own time-out starts only
    // then. asio::error::operation_aborted, and no turn, when the limiter is destroyed first or
    // the awaiting operation is cancelled (by a signal emitted on the caller's executor). A
    // limit with a Window counts the turn's request as ended when it is given.
    boost::asio::awaitable<Result<std::chrono::steady_clock::time_point>> Take(
        LimitSet limits, Place place = Place::InLine);
    // The same, for a caller that says when the turn's request ended (Turn::End), which limits
    // with a Window wait for.
    boost::asio::awaitable<Result<Turn>> Begin(LimitSet limits, Place place = Place::InLine);

    // Holds every limit of `limits` back for `span` from now: no turn of theirs, waiting already
    // or to come, is given before it has passed (a later end of an earlier hold stays). With
    // Take(limits, Place::Ahead) next, the request that was refused goes first once it is over.
    void Hold(LimitSet limits, std::chrono::steady_clock::duration span);

    // The far end refused the turn given at `turn` for coming too fast: each limit of `limits`
    // slows its pace (SlotSource::Slow, shared with the other processes where the slots are).
    void Slow(LimitSet limits, std::chrono::steady_clock::time_point turn);
    // A request was taken: each limit of `limits` that is slower than its rule eases its pace.
    void Ease(LimitSet limits);

    // Each limit's figures, in the order the limits were given.
    std::vector<LimitFigures> Figures() const;

    // The clock the limiter keeps its times in and waits by (its slot source's).
    const std::shared_ptr<Clock>& Time() const noexcept;

private:
    struct State;
    struct Given;

    static boost::asio::awaitable<Result<Given>> takeTurn(std::shared_ptr<State> state,
                                                          std::uint64_t limits, Place place);
    static boost::asio::awaitable<Result<std::chrono::steady_clock::time_point>> takeEnded(
        std::shared_ptr<State> state, std::uint64_t limits, Place place);
    static boost::asio::awaitable<Result<Turn>> beginTurn(std::shared_ptr<State> state,
                                                          std::uint64_t limits, Place place);

    // Shared with the turns in progress, which may outlive the limiter by the time they take to
    // notice that it has gone.
    std::shared_ptr<State> state_;
};

// A turn given by Limiter::Begin: when it was given and, for the limits with a Window, the
// request it was for, which ends with End (once the answer is in, or the request failed or was
// given up) or when the Turn goes, whichever comes first. Move-only; may outlive the limiter.
class Limiter::Turn {
public:
    Turn() = default;
    Turn(Turn&& other) noexcept = default;  // the moved-from one has nothing to end
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();

    std::chrono::steady_clock::time_point At() const noexcept { return at_; }
    // The request is over: from now on it counts in no Window beyond its end.
    void End() noexcept;

private:
    friend class Limiter;
    Turn(std::shared_ptr<State> state, std::uint64_t limits, std::uint64_t id,
         std::chrono::steady_clock::time_point at);

    std::shared_ptr<State> state_;  // none: nothing to end
    std::uint64_t limits_ = 0;
    std::uint64_t id_ = 0;
    std::chrono::steady_clock::time_point at_{};
};

}  // namespace platform::limits
