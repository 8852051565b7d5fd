#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

namespace platform::redis {
class Client;
}

namespace vk {

// The message_new events accepted in the last day, by (group_id, event_id). VK delivers an
// event again when it did not get "ok" in time (a lost answer, a slow instance), with the same
// event_id; such a repeat must not be answered twice. Ids are remembered in Redis, so that every
// instance of the bot sees them, and in a bounded memory of this process for when Redis is away.
// Safe for concurrent use from every event loop.
class Redelivery {
public:
    static constexpr std::chrono::seconds REMEMBERED{86'400};
    static constexpr std::size_t LOCAL_CAPACITY = 100'000;  // the latest ids the process keeps

    // `redis` (null: this process's memory only) must outlive every call.
    explicit Redelivery(const platform::redis::Client* redis,
                        std::size_t localCapacity = LOCAL_CAPACITY);
    Redelivery(const Redelivery&) = delete;
    Redelivery& operator=(const Redelivery&) = delete;

    // True when the event was accepted before, here or by another instance (Redis: "SET
    // cardbot:event:<group>:<id> 1 NX EX 86400" found the key). Otherwise it is remembered now and
    // the answer is false. When Redis fails, this process's memory decides. An empty id (events
    // of API versions before 5.103 carry none) is never a repeat and is not remembered.
    // Takes the Redelivery by reference: callers co_await it directly, and it outlives them.
    boost::asio::awaitable<bool> IsRepeat(std::int64_t groupId, std::string eventId);

private:
    using Clock = std::chrono::steady_clock;

    // Under mutex_: true when `key` was remembered within REMEMBERED; else remembers it.
    bool seenLocally(const std::string& key, Clock::time_point now);

    const platform::redis::Client* redis_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_set<std::string> seen_;
    struct Entry {
        Clock::time_point At;
        const std::string* Key;  // into seen_: element addresses survive rehashing
    };
    std::deque<Entry> order_;  // oldest first
};

}  // namespace vk
