#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace platform::redis {
class Client;
}

namespace vk {

// Whether `eventId` has the form of VK's event ids: a short hexadecimal token (40 digits today),
// 1 to 64 of [0-9a-f]. Any other is taken as absent, so that an event cannot make the memory of
// accepted events keep text of its choosing (a megabyte of it, for a day).
bool IsEventId(std::string_view eventId) noexcept;

// One event in the memory of accepted events: the community and VK's id of the event.
struct EventKey {
    std::int64_t GroupId = 0;
    std::string EventId;
};

// The message_new events accepted in the last day, by (group_id, event_id). VK delivers an
// event again when it did not get "ok" in time (a lost answer, a slow instance), with the same
// event_id; such a repeat must not be answered twice. Ids are remembered in Redis, so that every
// instance of the bot sees them, and in a bounded memory of this process for when Redis is away.
// Safe for concurrent use from every event loop.
class Redelivery {
public:
    static constexpr std::chrono::seconds REMEMBERED{86'400};
    static constexpr std::size_t LOCAL_CAPACITY = 100'000;  // the latest ids the process keeps
    // ... and the bytes they take at most: with ids of VK's form a key is under 100 bytes, so the
    // count is reached first; the bytes hold whatever the keys are.
    static constexpr std::size_t LOCAL_BYTES = 24u << 20;
    // What one remembered key costs beyond its text: its node in the set, its bucket, its place
    // in the order and the allocator's own.
    static constexpr std::size_t ENTRY_OVERHEAD = 96;

    // `redis` (null: this process's memory only) must outlive every call.
    explicit Redelivery(const platform::redis::Client* redis,
                        std::size_t localCapacity = LOCAL_CAPACITY,
                        std::size_t localBytes = LOCAL_BYTES);
    Redelivery(const Redelivery&) = delete;
    Redelivery& operator=(const Redelivery&) = delete;

    // True when the event was accepted before, here or by another instance (Redis: "SET
    // cardbot:event:<group>:<id> 1 NX EX 86400" found the key). Otherwise it is remembered now and
    // the answer is false. When Redis fails, this process's memory decides. An id that is empty
    // (events of API versions before 5.103 carry none) or not of VK's form (IsEventId) is never a
    // repeat and is not remembered.
    // Takes the Redelivery by reference: callers co_await it directly, and it outlives them.
    boost::asio::awaitable<bool> IsRepeat(std::int64_t groupId, std::string eventId);

    // Forgets `events` here and in Redis (DEL), so that VK's next delivery of one is taken as new:
    // for events that were remembered and then not answered after all (turned away, or abandoned
    // at a stop). A failure of Redis leaves its keys to expire.
    boost::asio::awaitable<void> Forget(std::vector<EventKey> events);

    // The steps of IsRepeat for a caller that marks the event in Redis itself, in one step with
    // more (the durable queue: the mark and the entry together). Key: the event's key in Redis,
    // "cardbot:event:<group>:<id>". SeenHere: this process's memory alone, as IsRepeat asks it
    // first (an id not of VK's form is never seen, nor remembered). ForgetHere: the same memory
    // alone, for an event whose mark never reached Redis.
    static std::string Key(std::int64_t groupId, std::string_view eventId);
    bool SeenHere(std::int64_t groupId, std::string_view eventId);
    void ForgetHere(std::int64_t groupId, std::string_view eventId);

    // The bytes this process's memory holds now, as it counts them against its bound.
    std::size_t LocalBytes();

private:
    using Clock = std::chrono::steady_clock;

    // Under mutex_: true when `key` was remembered within REMEMBERED; else remembers it.
    bool seenLocally(const std::string& key, Clock::time_point now);
    void forgetLocally(const std::string& key);  // under mutex_

    const platform::redis::Client* redis_;
    const std::size_t capacity_;
    const std::size_t byteBound_;
    std::mutex mutex_;
    struct Entry {
        Clock::time_point At;
        const std::string* Key;  // the map's: element addresses survive rehashing
    };
    std::list<Entry> order_;  // oldest first
    std::unordered_map<std::string, std::list<Entry>::iterator> seen_;
    std::size_t bytes_ = 0;  // of the keys in seen_, ENTRY_OVERHEAD each included
};

}  // namespace vk
