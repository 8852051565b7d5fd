#pragma once
// The Bots Long Poll intake: for a community whose bot cannot take VK's calls on a public port,
// the bot asks VK for the community's events itself. groups.getLongPollServer gives a server, a
// key and a position ("ts"); each a_check request to that server waits up to `wait` seconds
// for the events after the position and answers them with the next position. Every event
// (each "update") is the same object a Callback API call carries, and is handed on, as its own
// JSON text, to take the road of a callback body after it is read.
//
// The position of the last batch handed to work is kept in Redis per community, so that a
// restart or a crash goes on from there; with several instances on one Redis, a lease decides
// which one polls, and another takes over when it dies. A batch is kept only once all of it is
// handed on, so a crash in the middle of one hands its first updates on again after the restart:
// the memory of accepted events (vk/redelivery.hpp) knows them by their event_id.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/errors.hpp"
#include "platform/http_client/client.hpp"
#include "platform/notes/sink.hpp"

namespace platform::redis {
class Client;
}

namespace vk {
namespace detail {
struct LongPollFault;
struct CheckAnswer;
}  // namespace detail

// What the poller is doing, for /readyz and /metrics. Polling and Standby are the healthy
// states; every other one says why this instance does not poll.
enum class LongPollStatus : unsigned char {
    Starting,    // nothing answered yet
    Polling,     // VK answered the latest request
    Standby,     // another instance holds the lease and polls
    Stopped,     // Run has ended
    Redis,       // Redis did not answer, so the lease could not be taken
    Transport,   // VK could not be reached, or the connection failed
    Timeout,     // VK did not answer in time
    HttpStatus,  // VK answered with an HTTP status that is not 2xx, without an error of its own
    BadToken,    // VK's error 5: the token is not valid
    NoAccess,    // VK's error 15 or 27: the token may not do this
    BadGroup,    // VK's error 100: a parameter, the group id most likely
    VkError,     // another error of VK's
    Unreadable,  // an answer that is not of the expected form
};

// Polling or Standby.
bool IsHealthy(LongPollStatus status) noexcept;

// A short text for an operator: "polling", "VK refuses the token (error 5)", ...; never a
// credential.
std::string_view Describe(LongPollStatus status) noexcept;

// What became of one update handed to work.
enum class Handed {
    Taken,  // it is on its road (or was dropped there, as a callback body may be)
    Busy,   // the bot cannot take it now (its bound of messages in work): hand it again later
};

// Takes one update, the exact JSON text of one element of an a_check answer's "updates".
// Called on the poller's executor, one update at a time, in VK's order.
using UpdateHandoff = std::function<boost::asio::awaitable<Handed>(std::string update)>;

class Acceptance;  // vk/handlers.hpp

// Starts a task that nobody awaits, the way the server starts its background tasks (counted for
// the stop's drain, an exception that escapes reported): for the task of each accepted event.
using TaskSpawner = std::function<void(boost::asio::awaitable<void> task)>;

// The bot's handoff: every update takes the road of a callback body once it is read. It is
// decoded as the callback endpoint decodes a body (both shapes of "message_new"), without the
// secret check: Long Poll carries no secret, the token that fetched the update vouches for it.
// It is counted in cardbot_events_total as the endpoint counts an event; a "message_new" is
// admitted by `acceptance` and its task (the memory of accepted events, then the search) started
// through `spawn`, or with the durable queue offered to it (a search from memory, when Redis did
// not take it, started through `spawn`). At the acceptance's bound or the queue's, and from the
// acceptance's stop on, it is answered Busy (counted as overloaded, or as stopping) and not
// remembered, to be handed on again. `acceptance` outlives the poller.
UpdateHandoff AcceptanceHandoff(Acceptance& acceptance, TaskSpawner spawn);

struct LongPollOptions {
    // The process's HTTP client and Redis client, which outlive the poller. Without Redis the
    // position is kept in memory alone and there is no lease: only one instance may poll. With
    // Redis, an instance that cannot reach it does not start to poll (another one may be
    // polling); the one that holds the lease goes on through an outage, its position in memory,
    // and stands by as soon as Redis shows that another has taken over.
    platform::http::Client* Http = nullptr;
    const platform::redis::Client* Redis = nullptr;
    std::string Api;    // VK's API, scheme and host, no trailing "/": VK_API, or a fake's origin
    std::string Token;  // the community's token, with the right to manage it; never written out
    std::int64_t GroupId = 0;
    std::string ApiVersion = "5.199";  // the "v" of groups.getLongPollServer
    UpdateHandoff Handoff;

    // The "wait" of every a_check: VK answers at the latest after it (25 s, as VK advises,
    // since proxies cut connections at 30 s; VK takes 90 at most). Wait and Slack together must
    // stay below the HTTP client's bound on a whole request (40 s in the bot), or every a_check
    // that waits for nothing fails at that bound.
    std::chrono::seconds Wait{25};
    // How much longer than Wait an a_check may take before it is abandoned and sent again; also
    // the bound of a groups.getLongPollServer call.
    std::chrono::milliseconds Slack{10'000};
    // The lease in Redis: renewed every third of it while polling; an instance standing by
    // tries to take it every tenth, so it takes over within a lease and a tenth after the
    // poller dies.
    std::chrono::milliseconds Lease{30'000};
    // After a failure the next try waits MinBackoff, doubled after each further one up to
    // MaxBackoff; an answer from VK ends it.
    std::chrono::milliseconds MinBackoff{1'000};
    std::chrono::milliseconds MaxBackoff{60'000};
    // When the handoff answers Busy, the update is handed again after this.
    std::chrono::milliseconds BusyPause{1'000};
    // Where the notes go, in every mode ("[cardbot-longpoll] ..."): the process's sink, which
    // outlives the poller. None: platform::notes::StandardError().
    platform::notes::Sink* Notes = nullptr;
};

// One community's poller. Made before serving, on the executor it is to run on; Run is
// co_awaited (or spawned) on that executor; Stop may come from any thread. Stop, and wait for Run
// to end, before destroying it.
//
// Redis keys (per community, so one Redis serves several bots): "cardbot:longpoll:<group>:lease"
// holds the polling instance's token, set with SET NX PX and renewed by a compare-and-set
// script; "cardbot:longpoll:<group>:ts" holds the position of the last batch handed to work,
// written only by the lease's holder.
class LongPoll {
public:
    LongPoll(boost::asio::any_io_executor executor, LongPollOptions options);
    ~LongPoll();
    LongPoll(const LongPoll&) = delete;
    LongPoll& operator=(const LongPoll&) = delete;

    // Polls until Stop: takes the lease (or stands by while another instance holds it), asks
    // for a server, hands each update of each batch to the handoff in order and then keeps the
    // batch's position. Failures back off and are noted once per kind until VK answers again.
    // At the stop the batch in hand is finished (unless the bot is busy), its position kept, and
    // the lease released. Never throws for outside failures.
    boost::asio::awaitable<void> Run();

    // Asks Run to end, from any thread; a request under way is abandoned.
    void Stop();

    // What the poller is doing now; from any thread.
    LongPollStatus Status() const noexcept { return status_.load(std::memory_order_relaxed); }

private:
    struct Session;

    boost::asio::awaitable<platform::Result<std::optional<std::string>>> takeLease();
    boost::asio::awaitable<void> pollWhileHeld();
    boost::asio::awaitable<void> onFailed(detail::CheckAnswer answer, Session& session);
    boost::asio::awaitable<bool> getSession(Session& session);
    boost::asio::awaitable<std::optional<platform::Result<platform::http::Response>>> get(
        std::string url, std::chrono::milliseconds bound);
    boost::asio::awaitable<bool> handBatch(std::vector<std::string> updates);
    boost::asio::awaitable<void> keepPosition();
    boost::asio::awaitable<bool> renewLease();
    // Runs a script fenced by the lease (KEEP_SCRIPT, RENEW_SCRIPT): true when it ran, false when
    // another instance holds the lease now (this one then stands by), nothing when Redis did not
    // answer or answered no integer (noted). `args` are the caller's, which awaits this directly.
    boost::asio::awaitable<std::optional<bool>> fenced(std::span<const std::string_view> args);
    boost::asio::awaitable<void> keepLease();
    boost::asio::awaitable<void> pause(std::chrono::milliseconds span, bool whileHeld);
    void wake();
    void failed(const detail::LongPollFault& fault);
    std::chrono::milliseconds backoff() const noexcept;
    void answered();
    void redisTrouble(const boost::system::error_code& ec);
    void redisAnswered();
    void loseLease();
    bool holding() const noexcept { return !stopping_ && held_; }
    void setStatus(LongPollStatus status) noexcept;
    void setHeld(bool held) noexcept;
    void note(std::string text);
    platform::notes::Sink& notes() const;

    const boost::asio::any_io_executor executor_;
    const LongPollOptions options_;
    const std::string token_;  // this instance's mark in the lease
    const std::string leaseKey_;
    const std::string tsKey_;

    // Touched on the executor only.
    boost::asio::steady_timer timer_;       // the polling's waits and deadlines
    boost::asio::steady_timer renewTimer_;  // the lease's renewals
    bool stopping_ = false;
    bool held_ = false;  // the lease; always, without Redis
    std::chrono::steady_clock::time_point renewedAt_{};
    std::string ts_;           // the position to poll from; empty: VK's, from the next server
    std::string keptTs_;       // the position Redis (or, without it, memory) is known to hold
    int failures_ = 0;         // in a row, for the back-off
    int failedInRow_ = 0;      // answers of "failed" since the last batch
    unsigned noted_ = 0;       // the failure kinds noted since VK last answered, one bit each
    bool redisNoted_ = false;  // Redis failed the lease or the position while polling, noted

    std::atomic<LongPollStatus> status_{LongPollStatus::Starting};
};

}  // namespace vk
