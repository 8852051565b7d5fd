#pragma once

// The reader of a Queue, its acknowledgements and its upkeep; used by queue.cpp only. The
// reader and the acknowledgements are in consumer.cpp, the upkeep in upkeep.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/redis/streams.hpp"
#include "vk/queue/queue.hpp"
#include "vk/queue/queue_internal.hpp"

namespace vk::queue::detail {

// One entry held by this instance: read or claimed, and not yet acknowledged.
struct Held {
    Clock::time_point Touched;  // when Redis last reset its idle time for us
    bool Done = false;          // handled (or not to be handled): waits for its XACK
    bool Ours = true;           // false once another instance claimed it from us
};

// The reader, the acknowledgements and the upkeep of one Queue, each a task on the queue's one
// executor: nothing here is locked, and Stop reaches it through a post. Owned by the Queue and
// by those tasks and the handlers' tasks, which may outlive the Queue until they end.
struct Consumer : std::enable_shared_from_this<Consumer> {
    Consumer(std::shared_ptr<Shared> shared, boost::asio::any_io_executor executor,
             Handler handler);
    ~Consumer();  // what it still holds leaves the process's in-work figure

    void start();  // the three tasks
    void stop();
    // After stop: every entry whose handler has not returned goes to Releases and is forgotten.
    void abandon();

    // The entries the reader or a claim may still take.
    std::size_t room() const noexcept;
    // After stop: the reader has ended, and nothing is held or waits to be handed back.
    bool drained() const noexcept;
    // Claims wait while Redis fails, and for ClaimIdle after it answers again.
    bool mayClaim() const noexcept;

    // Redis failed (`what`: the step, for the note) or answered: the health of every step. An
    // error reply is an answer, noted but no failure. The first success after a failure ends
    // the back-off of the reader and the acknowledgements.
    void failed(std::string_view what, const boost::system::error_code& ec);
    void succeeded();

    // An entry read (deliveries 1) or claimed (as XPENDING counted it; 0 when unknown): handed to
    // the handler, or acknowledged unhandled when it is undecodable or handed out too often, or
    // handed back when stopping. Nothing for an entry held already (a claim of one of ours).
    void take(platform::redis::StreamEntry entry, std::int64_t deliveries, bool claimed);
    void finished(const std::string& id, Fate fate, bool threw);
    void hold(const std::string& id, bool done);
    void forget(const std::string& id);
    void changed();  // wakes whoever waits for the held entries to change

    const std::shared_ptr<Shared> S;
    const boost::asio::any_io_executor Executor;
    const Handler Handle;
    const std::string BlockText;      // Opts.Block in ms
    const std::string ClaimIdleText;  // Opts.ClaimIdle in ms

    std::map<std::string, Held> HeldEntries;  // by id
    std::vector<std::string> Releases;        // ids to hand back, claimable at once
    std::atomic<std::size_t> InWork{0};       // HeldEntries' size, for Snapshot on any thread
    bool Stopping = false;
    bool Reading = false;                        // the reader task runs
    bool ReaderIdle = false;                     // the reader waits for room
    bool AckerIdle = false;                      // the acknowledgements wait for something to send
    bool Failing = false;                        // the latest command failed
    std::optional<Clock::time_point> ResumedAt;  // the latest success after a failure
    std::string Cursor = "0-0";                  // where the next XAUTOCLAIM starts
    Clock::time_point ForgetDue{};               // the next removal of stale consumers

    // Each of the first three has one waiter, whose wait sets its expiry; a wake cancels it.
    // DrainedWake has any number: its expiry stays at the end of time, a wake ends every wait.
    boost::asio::steady_timer ReaderWake, AckerWake, UpkeepWake, DrainedWake;
    Clock::duration ReaderBackoff{}, AckerBackoff{};
};

// Ids per XACK, per hand-back and per refresh.
inline constexpr std::size_t BATCH = 100;

// A wait on a timer of one waiter, for `span` or until a wake. The caller owns the timer (a
// member of the Consumer it holds) and awaits this directly.
boost::asio::awaitable<void> sleepOn(boost::asio::steady_timer& timer, Clock::duration span);

// The ids after a command's own words.
template <class Ids>
void append(std::vector<std::string_view>& args, const Ids& ids) {
    args.insert(args.end(), ids.begin(), ids.end());
}

// The figures, the refresh, and (unless stopping) the claims and the removal of stale
// consumers, every upkeep period; after a stop, the refresh alone until nothing is held.
boost::asio::awaitable<void> upkeepLoop(std::shared_ptr<Consumer> c);

}  // namespace vk::queue::detail
