#pragma once
// The script that RedisSlots runs on the server for each reservation: what it is sent, how it is
// sent, and what it answers. The keys, the layout of its arguments and the numbers in them are
// what every instance on the same Redis relies on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/limits/clock.hpp"

namespace platform::redis {
class Client;
}

namespace platform::limits::detail {

// One limit that a run touches: one of the claim, or one with only a hold or a change of pace to
// pass on.
struct ScriptEntry {
    std::string_view Name;
    Clock::duration Interval{};              // the rule's; 0 for a limit never claimed or paced yet
    std::optional<Clock::time_point> Until;  // the end of its hold
    std::optional<Clock::time_point> Refused;  // the latest refused turn that cut its pace
    std::uint64_t Eases = 0;                   // requests taken that ease its pace
};

// The furthest ahead a slot of a limit with this interval can be, with holds of at most
// `longestHold`: at its rule's pace, and at its slowest.
Clock::duration capOf(Clock::duration longestHold, Clock::duration interval);
Clock::duration slowestCapOf(Clock::duration longestHold, Clock::duration interval);

// The script's numkeys, KEYS and ARGV for `entries`, the `claimed` limits of the claim first,
// at `now`.
std::vector<std::string> scriptArgs(const std::vector<ScriptEntry>& entries, std::size_t claimed,
                                    Clock::time_point now, Clock::duration longestHold);

struct Answer {
    Clock::duration Delay{};             // from the server's now to the slot
    Clock::time_point At;                // when the answer arrived
    std::vector<Clock::duration> Paces;  // of the claim's limits, in its order
};

// Runs the script with `args` (scriptArgs') for a claim of `claimed` limits; the answer's At is
// read from `clock`.
boost::asio::awaitable<Result<Answer>> runScript(std::shared_ptr<const redis::Client> redis,
                                                 std::shared_ptr<Clock> clock,
                                                 std::vector<std::string> args,
                                                 std::size_t claimed);

}  // namespace platform::limits::detail
