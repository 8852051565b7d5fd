/*
 * Puts accepted events on a community's Redis stream and steers the consumer that reads it back.
 * An enqueue first consults two atomics in Shared, the count of stalled commands and the latest
 * known backlog, then runs a script under a time limit and turns its outcome into an Enqueued
 * value and a counter. Start creates the consumer once; Start, Stop and Abandon then only post to
 * its executor, so its state is touched there and not on the caller's thread. Stop is final: a
 * Start after it does nothing. The metrics are process-wide, so several queues add to the same
 * counters.
 */
#include "vk/queue/queue.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/within.hpp"
#include "vk/queue/consumer.hpp"
#include "vk/queue/queue_internal.hpp"

namespace vk::queue {

namespace asio = boost::asio;
using platform::Errc;
using platform::Result;

namespace detail {

namespace {

constexpr std::string_view ENQUEUED = "cardbot_queue_enqueued_total";
constexpr std::string_view ENQUEUED_HELP =
    "Accepted events offered to the queue: queued, refused while the stream's backlog was at "
    "its bound (answered 503), run from memory because Redis failed or did not answer in "
    "time, or found accepted before (a repeat: nothing queued).";
constexpr std::string_view ENTRIES = "cardbot_queue_entries_total";
constexpr std::string_view ENTRIES_HELP =
    "Entries this instance took from the queue, by how they ended: handled (acknowledged), "
    "failed (the handler threw; acknowledged), released (handed back at a stop), undecodable or "
    "poisoned (handed out too often; both acknowledged unhandled), trimmed (pending when the "
    "length bound removed it: lost).";

// The initializers below go by position, so their order must match the declaration order of
// Meters. Two swapped counters would still compile and count under each other's label.
Meters* makeMeters() {
    using platform::metrics::Counter;
    // The series of one family share its name and help text and differ only in the label's value.
    const auto entries = [](std::string_view outcome) {
        return Counter(ENTRIES, ENTRIES_HELP, {{"outcome", outcome}});
    };
    auto* m = new Meters{
        Counter(ENQUEUED, ENQUEUED_HELP, {{"result", "queued"}}),
        Counter(ENQUEUED, ENQUEUED_HELP, {{"result", "full"}}),
        Counter(ENQUEUED, ENQUEUED_HELP, {{"result", "fallback"}}),
        Counter(ENQUEUED, ENQUEUED_HELP, {{"result", "repeat"}}),
        entries("handled"),
        entries("failed"),
        entries("released"),
        entries("undecodable"),
        entries("poisoned"),
        entries("trimmed"),
        Counter("cardbot_queue_claimed_total",
                "Entries this instance claimed after their holder left them idle for the claim "
                "time."),
    };
    // Unknown (before the first look) shows as NaN, not as an empty stream.
    const auto known = [](const std::atomic<std::int64_t>& figure) {
        // The gauge's callback keeps a reference to the atomic, which stays valid because the
        // Meters it belongs to is never deleted. A stored -1 is reported as NaN, a stored 0 as a
        // true zero.
        return [&figure] {
            const auto value = figure.load(std::memory_order_relaxed);
            return value < 0 ? std::numeric_limits<double>::quiet_NaN()
                             : static_cast<double>(value);
        };
    };
    using platform::metrics::Gauge;
    Gauge("cardbot_queue_length",
          "Entries in the queue's stream, acknowledged ones included, as of the latest look.",
          known(m->Length));
    Gauge("cardbot_queue_pending",
          "Entries read by an instance and not yet acknowledged, all instances, as of the latest "
          "look.",
          known(m->Pending));
    Gauge("cardbot_queue_waiting",
          "Entries no instance has read yet, as of the latest look (NaN when Redis cannot tell).",
          known(m->Waiting));
    // This figure is counted in the process, not read from Redis, so it starts at 0 and needs no
    // unknown state.
    Gauge("cardbot_queue_in_work", "Entries this instance holds: in work or being acknowledged.",
          [m] { return static_cast<double>(m->InWork.load(std::memory_order_relaxed)); });
    return m;
}

// "<host>:<pid>:<ms since 1970 when the first queue was made>", and ":<n>" from the second queue
// of the process on: a process id comes back only after its process ended, with another start.
std::string processConsumer() {
    static const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    // fetch_add returns the value before the addition. The first call gets n = 1 and no suffix,
    // the second n = 2 and ":2", so two queues of one process never share a generated name.
    static std::atomic<unsigned> made{0};
    // The array starts zeroed and gethostname is told of one byte less than it holds, so the last
    // byte stays a terminator even if the name fills the rest. On failure the host part is empty
    // and the name begins with ":".
    std::array<char, HOST_NAME_MAX + 1> host{};
    if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    std::string name = host.data();
    name.append(":").append(std::to_string(::getpid())).append(":");
    name.append(std::to_string(started));
    if (const auto n = made.fetch_add(1, std::memory_order_relaxed) + 1; n > 1) {
        name.append(":").append(std::to_string(n));
    }
    return name;
}

}  // namespace

Meters& mutableMeters() {
    // A function-local static is initialized once even when threads race to it, so the families
    // are registered a single time. Only the pointer is static: nothing deletes the object at
    // exit.
    static Meters* const m = makeMeters();
    return *m;
}

const Meters& meters() { return mutableMeters(); }

// Members are initialized in the order Shared declares them. Opts must stay first there, since the
// key, the consumer's name, the length text and the blocking reader's options are all taken from
// it.
Shared::Shared(std::shared_ptr<const platform::redis::Client> commands,
               const platform::redis::Options& server, Options options)
    : Opts(std::move(options)),
      Key(StreamKey(Opts.GroupId)),
      Consumer(Opts.Consumer.empty() ? processConsumer() : Opts.Consumer),
      MaxLengthText(std::to_string(Opts.MaxLength)),
      Commands(std::move(commands)),
      Reads(platform::redis::ForBlockingReads(server, Opts.Block)) {}

// The queue's notes: at most one a minute of each kind.
constexpr platform::notes::Source QUEUE_NOTES{"[cardbot-queue]", std::chrono::minutes(1)};

platform::notes::Sink& Shared::notes() const {
    return platform::notes::OrStandardError(Opts.Notes);
}

void Shared::note(Note kind, std::string_view text) {
    notes().Note(QUEUE_NOTES, static_cast<std::int64_t>(kind),
                 [text](std::string& line, std::uint64_t heldBack) {
                     line.append(text);
                     platform::notes::AppendHeldBack(line, heldBack);
                 });
}

asio::awaitable<void> createGroup(std::shared_ptr<const platform::redis::Client> redis,
                                  std::string key) {
    // The array holds views, not copies. They stay valid across the suspension because key is a
    // by-value parameter and lives in the coroutine's frame.
    const std::array<std::string_view, 6> args{"XGROUP", "CREATE", key, GROUP, "$", "MKSTREAM"};
    co_await redis->Execute(args);
}

namespace {

// KEYS[1]: the stream; KEYS[2], when given: the key that marks the event as accepted. ARGV: the
// group, MAXLEN, the key's time to live in seconds, then the entry's field-value pairs. With the
// mark, an event that has it already is not added (0); else the mark is set, and the entry
// added, in the same step, so that no instance can die between the two and leave an event
// marked as accepted that is in no stream. For a stream that does not exist (a first start, a
// Redis that lost its data) the group is made first, so that it sees the entry. 1: added.
constexpr std::string_view ADD = R"lua(
if #KEYS == 2 and not redis.call('SET', KEYS[2], '1', 'NX', 'EX', ARGV[3]) then
  return 0
end
if redis.call('EXISTS', KEYS[1]) == 0 then
  redis.call('XGROUP', 'CREATE', KEYS[1], ARGV[1], '$', 'MKSTREAM')
end
redis.call('XADD', KEYS[1], 'MAXLEN', '~', ARGV[2], '*', unpack(ARGV, 4))
return 1
)lua";

// The ADD script: true when the entry was added, false when the mark was there.
asio::awaitable<Result<bool>> addEntry(std::shared_ptr<Shared> shared,
                                       std::vector<std::string> fields, std::string once,
                                       std::string onceFor) {
    // The views point into this coroutine's own parameters and into Shared, which it co-owns. An
    // EVAL that outlasts the caller's time limit therefore still reads valid memory.
    std::vector<std::string_view> args{"EVAL", ADD, once.empty() ? "1" : "2", shared->Key};
    if (!once.empty()) args.push_back(once);
    // onceFor is passed even without a mark, where the script ignores it, so that the entry's
    // fields start at ARGV[4] in both cases.
    args.insert(args.end(), {GROUP, shared->MaxLengthText, onceFor});
    args.insert(args.end(), fields.begin(), fields.end());
    const auto added = co_await shared->Commands->Execute(args);
    // Spelled out: a bool is made from an error code as readily as the result is.
    using Failed = Result<bool>;
    if (!added) co_return Failed(boost::system::in_place_error, added.error());
    if (added->Type != platform::redis::Reply::Kind::Integer) {
        co_return Failed(boost::system::in_place_error, Errc::Parse);
    }
    co_return added->Integer == 1;
}

void fellBack(Shared& shared, std::string_view why) {
    mutableMeters().Fallbacks.Add();
    // exchange yields the previous state, so only the first fallback after a success asks for a
    // note, while the counter above counts every one.
    if (shared.Queuing.exchange(false, std::memory_order_relaxed)) {
        shared.note(Note::FallBack, std::string("Redis ").append(why).append(
                                        "; accepted events run from memory until it answers"));
    }
}

asio::awaitable<Enqueued> enqueue(std::shared_ptr<Shared> shared, QueuedMessage message,
                                  std::string once, std::chrono::seconds onceFor) {
    Meters& m = mutableMeters();
    // With a command already overdue, this event goes to memory at once instead of waiting out the
    // limit too. At the default 250 ms, the first event of an outage waits that long and those
    // after it do not, until the overdue command ends.
    if (shared->Stalled.load(std::memory_order_relaxed) > 0) {
        fellBack(*shared, "is not answering");
        co_return Enqueued::Unavailable;
    }
    // A negative backlog means unknown and refuses nothing. With the default bound, 49,999 lets
    // the event through and 50,000 refuses it. The figure dates from the latest look, so events
    // added since then can carry the stream past the bound.
    if (const auto backlog = shared->Backlog.load(std::memory_order_relaxed);
        backlog >= 0 && static_cast<std::uint64_t>(backlog) >= shared->Opts.MaxBacklog) {
        m.Full.Add();
        co_return Enqueued::Full;
    }
    // Takes back the increment made below for a command that ran over its time. It holds its own
    // reference to Shared because it can run after this coroutine has returned.
    auto onLateEnd = [shared] { shared->Stalled.fetch_sub(1, std::memory_order_relaxed); };
    // A lifetime below one second is raised to "1", because Redis rejects an EX of 0.
    auto task = addEntry(shared, EncodeEntry(message), std::move(once),
                         std::to_string(std::max<std::int64_t>(onceFor.count(), 1)));
    const auto added =
        co_await platform::AwaitWithin(std::move(task), shared->Opts.EnqueueWithin, onLateEnd);
    // Value has three layers: absent when the time ran out or the wait was cancelled, then an
    // error or a bool, then whether the entry was added. They are unwrapped in that order below.
    if (!added.Value) {
        // A cancelled wait is not counted as stalled, though it is still answered as Unavailable
        // and counted as a fallback.
        if (!added.Cancelled) shared->Stalled.fetch_add(1, std::memory_order_relaxed);
        fellBack(*shared, "did not answer within " +
                              std::to_string(shared->Opts.EnqueueWithin.count()) + " ms");
        co_return Enqueued::Unavailable;
    }
    if (!*added.Value) {
        fellBack(*shared, "failed (" + added.Value->error().message() + ")");
        co_return Enqueued::Unavailable;
    }
    // This comes before the repeat check because a repeat is also an answer from Redis, and so
    // ends a run of fallbacks.
    if (!shared->Queuing.exchange(true, std::memory_order_relaxed)) {
        shared->note(Note::QueuedAgain, "Redis answers again; accepted events are queued again");
    }
    if (!**added.Value) {
        m.Repeats.Add();
        co_return Enqueued::Repeat;
    }
    m.Queued.Add();
    co_return Enqueued::Queued;
}

// Must run on the consumer's executor. Nothing suspends between the check and the wait, so no
// other work there can change the state in between, and the loop checks again after a wake that
// came for another reason.
asio::awaitable<void> drainedOn(std::shared_ptr<Consumer> consumer) {
    while (!consumer->drained()) {
        co_await consumer->DrainedWake.async_wait(platform::AS_TUPLE);
    }
}

}  // namespace
}  // namespace detail

std::string StreamKey(std::int64_t groupId) { return "cardbot:queue:" + std::to_string(groupId); }

Queue::Queue(std::shared_ptr<const platform::redis::Client> commands,
             const platform::redis::Options& server, Options options)
    : shared_(std::make_shared<detail::Shared>(std::move(commands), server, std::move(options))) {
    detail::meters();  // the families are on the page from now on
}

Queue::~Queue() { Stop(); }

// The returned awaitable holds its own share of the state and the moved arguments, so it does not
// refer back to this Queue.
asio::awaitable<Enqueued> Queue::Enqueue(QueuedMessage message, std::string once,
                                         std::chrono::seconds onceFor) const {
    return detail::enqueue(shared_, std::move(message), std::move(once), onceFor);
}

// Hands out a copy of the pointer, so callers use the consumer without holding the mutex and keep
// it alive meanwhile.
std::shared_ptr<detail::Consumer> Queue::consumer() const {
    std::lock_guard lock(mutex_);
    return consumer_;
}

void Queue::Start(asio::any_io_executor executor, Handler handler) {
    std::lock_guard lock(mutex_);
    if (consumer_ || stopped_) return;
    consumer_ =
        std::make_shared<detail::Consumer>(shared_, std::move(executor), std::move(handler));
    // Posted while the mutex is held, so a Stop on another thread cannot get its stop() in ahead
    // of this start().
    asio::post(consumer_->Executor, [consumer = consumer_] { consumer->start(); });
}

void Queue::Stop() {
    // The exchange comes first so that stopped_ is set even without a consumer, which is what
    // keeps a later Start from starting. A second call returns here without touching the executor.
    std::lock_guard lock(mutex_);
    // Once: the destructor stops too, when the loop may be gone.
    if (std::exchange(stopped_, true) || !consumer_) return;
    asio::post(consumer_->Executor, [consumer = consumer_] { consumer->stop(); });
}

void Queue::Abandon() {
    const auto held = consumer();
    if (!held) return;
    asio::post(held->Executor, [held] { held->abandon(); });
}

// The Queue is used only to fetch the consumer; from then on the coroutine relies on its own
// reference. The waiting happens on the consumer's executor, and the caller resumes on its own.
asio::awaitable<void> Queue::Drain() const {
    const auto held = consumer();
    if (!held) co_return;
    co_await asio::co_spawn(held->Executor, detail::drainedOn(held), asio::use_awaitable);
}

const std::string& Queue::Consumer() const noexcept { return shared_->Consumer; }

// The figures are loaded one by one, not as one consistent picture, so they may disagree slightly
// while work goes on.
Figures Queue::Snapshot() const {
    const detail::Meters& m = detail::meters();
    Figures f;
    f.Length = m.Length.load(std::memory_order_relaxed);
    f.Pending = m.Pending.load(std::memory_order_relaxed);
    f.Waiting = m.Waiting.load(std::memory_order_relaxed);
    const auto held = consumer();
    // Taken from this queue's own consumer, unlike the gauge, which sums over the process; 0
    // before Start.
    f.InWork = held ? held->InWork.load(std::memory_order_relaxed) : 0;
    f.Queued = m.Queued.Value();
    f.Full = m.Full.Value();
    f.Fallbacks = m.Fallbacks.Value();
    f.Repeats = m.Repeats.Value();
    f.Handled = m.Handled.Value();
    f.Failed = m.Failed.Value();
    f.Released = m.Released.Value();
    f.Undecodable = m.Undecodable.Value();
    f.Poisoned = m.Poisoned.Value();
    f.Trimmed = m.Trimmed.Value();
    f.Claimed = m.Claimed.Value();
    return f;
}

}  // namespace vk::queue
