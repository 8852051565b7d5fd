// The road from a Long Poll update to the acceptance of the callback's events (declared in
// long_poll.hpp, apart from the poller, which knows nothing of the callback's road).
#include "vk/long_poll.hpp"

#include <utility>

#include "vk/handlers.hpp"
#include "vk/handlers_internal.hpp"

namespace vk {
namespace {

using EventOutcome = detail::CallbackAction::EventOutcome;

// Awaited by the poller directly while the handoff that holds `spawn` lives, so the references
// outlive the call. Only an offer to the durable queue waits (for Redis); the event's task runs
// on its own.
boost::asio::awaitable<Handed> handOn(Acceptance& acceptance, const TaskSpawner& spawn,
                                      std::string update) {
    auto decoded = detail::decodeMessageRequest(update);
    // No secret to check; no configured group, so no confirmation (which Long Poll never
    // brings) is answered.
    auto action = detail::decideCallback(
        decoded, {.SecretKey = {}, .GroupId = 0, .Confirmation = {}, .CheckSecret = false});
    if (!action.Search) {
        detail::countEvent(action.Type, action.Outcome);
        co_return Handed::Taken;
    }
    if (acceptance.Stopping()) {
        // Not remembered: the poller keeps the position before it, and the next poller (another
        // instance, or this one after its restart) hands it on again.
        if (!action.Malformed) action.Outcome = EventOutcome::Stopping;
        detail::countEvent(action.Type, action.Outcome);
        co_return Handed::Busy;
    }
    if (acceptance.Queued()) {
        auto offered = co_await acceptance.Offer(std::move(decoded.Request), !action.Malformed);
        if (action.Malformed) detail::countEvent(action.Type, action.Outcome);
        if (offered.FromMemory) spawn(std::move(*offered.FromMemory));
        co_return offered.What == Acceptance::Verdict::Overloaded ? Handed::Busy : Handed::Taken;
    }
    auto ticket = acceptance.Admit();
    if (!ticket) {
        if (!action.Malformed) action.Outcome = EventOutcome::Overloaded;
        detail::countEvent(action.Type, action.Outcome);
        co_return Handed::Busy;
    }
    // The task counts the event as ok or repeat, unless it is counted as a bad request here.
    spawn(acceptance.Run(std::move(*ticket), std::move(decoded.Request), !action.Malformed));
    if (action.Malformed) detail::countEvent(action.Type, action.Outcome);
    co_return Handed::Taken;
}

}  // namespace

UpdateHandoff AcceptanceHandoff(Acceptance& acceptance, TaskSpawner spawn) {
    return [&acceptance, spawn = std::move(spawn)](std::string update) {
        return handOn(acceptance, spawn, std::move(update));
    };
}

}  // namespace vk
