#pragma once

// What the enqueue side (queue.cpp) and the consumer (consumer.cpp) share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/notes/sink.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/streams.hpp"
#include "vk/queue/queue.hpp"

namespace vk::queue::detail {

using Clock = std::chrono::steady_clock;

// The process's figures, registered by the first queue and never destroyed (loops may still
// count while the process exits). The gauges hold the latest look of any queue: the bot has one.
struct Meters {
    platform::metrics::Counter Queued, Full, Fallbacks, Repeats;
    platform::metrics::Counter Handled, Failed, Released, Undecodable, Poisoned, Trimmed;
    platform::metrics::Counter Claimed;
    std::atomic<std::int64_t> Length{-1}, Pending{-1}, Waiting{-1};
    std::atomic<std::int64_t> InWork{0};  // summed over the queues of the process
};
const Meters& meters();
Meters& mutableMeters();

// Keys of the notes' throttle: one note per kind a minute at most.
enum class Note : std::int64_t {
    FallBack = 1,
    QueuedAgain,
    Unreachable,
    ReachedAgain,
    Refused,
    Undecodable,
    Poisoned,
    Trimmed,
    TakenOver,
};

// What the enqueue side and the consumer share; fixed at construction but for the atomics.
struct Shared {
    Shared(std::shared_ptr<const platform::redis::Client> commands,
           const platform::redis::Options& server, Options options);

    const Options Opts;
    const std::string Key;       // StreamKey(Opts.GroupId)
    const std::string Consumer;  // Opts.Consumer, or the process's own name
    const std::string MaxLengthText;
    const std::shared_ptr<const platform::redis::Client> Commands;
    // The reader's: one connection of its own per io_context for XREADGROUP ... BLOCK, so that
    // a blocked read never holds a connection of the pool that commands share.
    const platform::redis::Client Reads;

    // XADDs past EnqueueWithin and still under way: while there are any, Redis is not
    // answering, and Enqueue does not wait for it.
    std::atomic<std::size_t> Stalled{0};
    // Pending and waiting entries as of the latest look; -1: not known.
    std::atomic<std::int64_t> Backlog{-1};
    std::atomic<bool> Queuing{true};  // the latest Enqueue reached the stream; for the notes

    // The sink of Options::Notes, or standard error's.
    platform::notes::Sink& notes() const;
    // "[cardbot-queue] <text>", unless a note of that kind went out within the minute; the next
    // one that does says how many were held back.
    void note(Note kind, std::string_view text);
};

// XGROUP CREATE <key> GROUP $ MKSTREAM; a group that exists already (BUSYGROUP) and a failure
// are left to the command that follows. "$": a stream that exists without the group (an
// operator removed it) is not replayed from its start, which holds its history.
boost::asio::awaitable<void> createGroup(std::shared_ptr<const platform::redis::Client> redis,
                                         std::string key);

}  // namespace vk::queue::detail
