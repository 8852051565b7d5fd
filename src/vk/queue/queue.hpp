#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/notes/sink.hpp"
#include "vk/queue/entry.hpp"

namespace platform::redis {
class Client;
struct Options;
}  // namespace platform::redis

namespace vk::queue {

// The consumer group that every instance reads the stream through.
inline constexpr std::string_view GROUP = "cardbot";

// The stream of one community's accepted events: "cardbot:queue:<group id>".
std::string StreamKey(std::int64_t groupId);

struct Options {
    std::int64_t GroupId = 0;  // the community whose stream this is
    // XADD's approximate MAXLEN: the stream keeps at least this many of its latest entries,
    // acknowledged ones included (the history an operator can look at), and Redis trims older
    // ones whole nodes at a time. An entry still pending when trimmed is lost: the claim that
    // finds it gone counts it (outcome "trimmed"). MaxBacklog keeps that from happening to
    // entries merely waiting.
    std::size_t MaxLength = 100'000;
    // The entries not yet acknowledged (read or not) at which Enqueue answers Full, as of the
    // latest look at the stream: VK is then told to deliver the event again later.
    std::size_t MaxBacklog = 50'000;
    // How long Enqueue waits for Redis before the event runs from memory (CARDBOT_MAX_PENDING's
    // road). The XADD is not cancelled: when it lands later, the entry is handled twice, once by
    // this process and once from the stream, with the same random_id, of which VK takes one.
    std::chrono::milliseconds EnqueueWithin{250};
    // An entry pending this long without word from its holder is claimed by another instance
    // (CARDBOT_CLAIM_IDLE). A live holder keeps the entries it works on fresh, every quarter
    // of it, however long their replies take. After Redis was away, claims wait this long
    // again, so that every live holder has acknowledged or refreshed its entries first: that
    // wants the client's connect back-off (Options::MaxBackoff of the pool, 3.2 s) well below it.
    std::chrono::milliseconds ClaimIdle{60'000};
    // Entries this instance holds at once (read or claimed and not yet acknowledged): at the
    // bound it reads no more, and the rest wait in the stream for any instance.
    std::size_t MaxInWork = 64;
    // The most times an entry is handed to a handler, the first read included. A claim beyond
    // acknowledges it unhandled (outcome "poisoned") with a note: an entry that ends every
    // instance that takes it (a crash, the OOM killer) must not take the fleet down one after
    // another for ever.
    std::int64_t MaxDeliveries = 5;
    // One blocking read's wait for new entries. A stop takes effect when the read under way
    // returns; entries that it brings are then handed back, claimable at once.
    std::chrono::milliseconds Block{2'000};
    // After a failure the reader and the acknowledgements wait this long, doubling up to
    // MaxBackoff (and a quarter of ClaimIdle at most); any success ends the wait of both.
    std::chrono::milliseconds MinBackoff{100};
    std::chrono::milliseconds MaxBackoff{5'000};
    // Consumers of the group with nothing pending and no word for this long (instances stopped
    // long ago) are removed from the group, so that restarts do not pile up names.
    std::chrono::milliseconds ForgetConsumersAfter{std::chrono::hours(24)};
    // This instance's name in the group; empty: "<host>:<pid>:<start in ms since 1970>" (and
    // ":<n>" for the n-th queue of one process), which no other process ever has.
    std::string Consumer;
    // Notes (in every mode) and reports of handlers that threw: the process's sink, which
    // outlives the queue. None: platform::notes::StandardError().
    platform::notes::Sink* Notes = nullptr;
};

// What became of an event offered to the stream.
enum class Enqueued {
    Queued,       // in the stream: answer "ok"; an instance's reader hands it to its handler
    Full,         // MaxBacklog entries wait already: answer 503, not remembered as accepted
    Unavailable,  // Redis failed or did not answer within EnqueueWithin: run it from memory
    Repeat,       // its mark of acceptance was there: accepted before; nothing was added
};

// What a handler says of an entry once it returns.
enum class Fate {
    Done,     // its reply was delivered, refused or given up: the entry is acknowledged
    Release,  // not handled (this process is stopping): handed back, claimable at once
};

// One entry handed to the handler.
struct Delivery {
    std::string Id;  // the entry's id in the stream
    QueuedMessage Message;
    // How often the entry has been handed out, this time included: 1 for a first read; more for
    // an entry claimed from an instance that stopped answering for it (0: Redis did not say).
    std::int64_t Deliveries = 1;
    bool Claimed = false;
};

// Returns once the reply's fate is known. Runs on the queue's executor; work that belongs
// elsewhere may hop (co_await co_spawn(other, ..., use_awaitable)). An exception that escapes it
// is reported on Notes and the entry acknowledged (outcome "failed"): a fault that would recur.
using Handler = std::function<boost::asio::awaitable<Fate>(Delivery)>;

// What the queue knows now. The stream's figures are those of the latest look (every quarter of
// ClaimIdle, every 5 s at most), -1 before the first; the counts are the process's.
struct Figures {
    std::int64_t Length = -1;   // entries in the stream, acknowledged ones included
    std::int64_t Pending = -1;  // read by an instance and not yet acknowledged, all instances
    std::int64_t Waiting = -1;  // not yet read by any instance (-1 when Redis cannot tell)
    std::size_t InWork = 0;     // entries this queue holds
    std::uint64_t Queued = 0, Full = 0, Fallbacks = 0, Repeats = 0;  // Enqueue's answers
    std::uint64_t Handled = 0, Failed = 0, Released = 0, Undecodable = 0, Poisoned = 0, Trimmed = 0,
                  Claimed = 0;
};

namespace detail {
struct Shared;
struct Consumer;
}  // namespace detail

// A community's accepted events as a Redis stream with one consumer group, read by every
// instance: an at-least-once queue in which an instance that dies leaves its entries pending,
// for a live one to claim after ClaimIdle. Enqueue adds; Start reads (XREADGROUP ... BLOCK on a
// connection of its own), hands each entry to the handler, acknowledges it when the handler
// returns Done, and now and then claims entries left idle (XAUTOCLAIM), keeps those it holds
// fresh, and looks at the stream's figures. A failed acknowledgement is sent again until Redis
// takes it, and after Redis was away claims wait ClaimIdle, so that the live instances have
// acknowledged or refreshed what they hold before anything of theirs counts as left behind.
//
// The figures are on the metrics page from the first queue on: cardbot_queue_length,
// cardbot_queue_pending, cardbot_queue_waiting, cardbot_queue_in_work (gauges),
// cardbot_queue_enqueued_total{result="queued"|"full"|"fallback"|"repeat"},
// cardbot_queue_entries_total{outcome="handled"|"failed"|"released"|"undecodable"|"poisoned"|
// "trimmed"} and cardbot_queue_claimed_total.
class Queue {
public:
    // `commands` (the process's pool, shared with the caches) outlives the queue's tasks;
    // `server` is where it points, for the reader's own connection. Opens nothing yet.
    Queue(std::shared_ptr<const platform::redis::Client> commands,
          const platform::redis::Options& server, Options options);
    ~Queue();  // Stop
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Adds the event to the stream (XADD MAXLEN ~ MaxLength; when the stream does not exist, the
    // group is created first with MKSTREAM, so that it sees the entry). With `once`, a key that
    // marks the event as accepted (the memory of accepted events' own), the entry is added only
    // when the key is absent, and the key is set for `onceFor` (whole seconds, at least 1), in one
    // step of Redis's (a script): Repeat when it was there. From any io_context run by one
    // thread at a time; safe for concurrent use. Counted in cardbot_queue_enqueued_total; the
    // first fallback after entries were queued, and the first entry queued after fallbacks,
    // write a note.
    boost::asio::awaitable<Enqueued> Enqueue(QueuedMessage message, std::string once = {},
                                             std::chrono::seconds onceFor = {}) const;

    // Starts reading on `executor` (of an io_context run by one thread at a time, which outlives
    // the queue), handing every entry to `handler`. Once; nothing after Stop.
    void Start(boost::asio::any_io_executor executor, Handler handler);

    // Reads and claims no more; what is in work goes on and is acknowledged when done, and kept
    // fresh meanwhile. Safe from any thread; before Start it keeps Start from starting.
    void Stop();

    // After Stop, when waiting for the handlers has gone on long enough (a stop's bound): hands
    // back every entry whose handler has not returned, claimable by any instance at its next
    // claim, and forgets it here, so that the handler's end changes nothing. Its random_id keeps
    // VK from taking the reply twice should the handler still send it. Safe from any thread.
    void Abandon();

    // Completes once, after Stop, the reader has ended and everything held has been
    // acknowledged or handed back (the caller bounds the wait; with Redis away it never comes).
    // At once without Start.
    boost::asio::awaitable<void> Drain() const;

    const std::string& Consumer() const noexcept;
    Figures Snapshot() const;

private:
    std::shared_ptr<detail::Consumer> consumer() const;

    std::shared_ptr<detail::Shared> shared_;
    // Start, Stop and Abandon may come from different threads (a stop from a signal's).
    mutable std::mutex mutex_;
    std::shared_ptr<detail::Consumer> consumer_;  // null until Start
    bool stopped_ = false;
};

}  // namespace vk::queue
