#include "vk/redelivery.hpp"

#include <algorithm>
#include <utility>

#include "platform/redis/client.hpp"
#include "platform/redis/commands.hpp"

namespace vk {

namespace {

constexpr std::size_t MAX_EVENT_ID = 64;
// Keys per DEL: a stop may forget thousands at once.
constexpr std::size_t FORGET_BATCH = 256;

}  // namespace

std::string Redelivery::Key(std::int64_t groupId, std::string_view eventId) {
    std::string key = "cardbot:event:" + std::to_string(groupId) + ":";
    key.append(eventId);
    return key;
}

bool IsEventId(std::string_view eventId) noexcept {
    if (eventId.empty() || eventId.size() > MAX_EVENT_ID) return false;
    return std::all_of(eventId.begin(), eventId.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Redelivery::Redelivery(const platform::redis::Client* redis, std::size_t localCapacity,
                       std::size_t localBytes)
    : redis_(redis), capacity_(localCapacity), byteBound_(localBytes) {}

bool Redelivery::seenLocally(const std::string& key, Clock::time_point now) {
    while (!order_.empty() && now - order_.front().At >= REMEMBERED) {
        forgetLocally(*order_.front().Key);
    }
    if (seen_.contains(key)) return true;
    const std::size_t cost = key.size() + ENTRY_OVERHEAD;
    while (!order_.empty() && (order_.size() >= capacity_ || bytes_ + cost > byteBound_)) {
        forgetLocally(*order_.front().Key);
    }
    const auto at = order_.insert(order_.end(), Entry{now, nullptr});
    at->Key = &seen_.emplace(key, at).first->first;
    bytes_ += cost;
    return false;
}

bool Redelivery::SeenHere(std::int64_t groupId, std::string_view eventId) {
    if (!IsEventId(eventId)) return false;
    const std::string key = Key(groupId, eventId);
    std::lock_guard lock(mutex_);
    return seenLocally(key, Clock::now());
}

void Redelivery::ForgetHere(std::int64_t groupId, std::string_view eventId) {
    if (!IsEventId(eventId)) return;
    const std::string key = Key(groupId, eventId);
    std::lock_guard lock(mutex_);
    forgetLocally(key);
}

void Redelivery::forgetLocally(const std::string& key) {
    // `key` may be the map's own (the oldest's): it is not read once its element is erased.
    const auto it = seen_.find(key);
    if (it == seen_.end()) return;
    bytes_ -= it->first.size() + ENTRY_OVERHEAD;
    order_.erase(it->second);
    seen_.erase(it);
}

boost::asio::awaitable<bool> Redelivery::IsRepeat(std::int64_t groupId, std::string eventId) {
    if (!IsEventId(eventId)) co_return false;
    std::string key = Key(groupId, eventId);
    {
        // Also when Redis would answer: two deliveries racing into this one process are told
        // apart here, before either has asked Redis. The key serves both: made once per event.
        std::lock_guard lock(mutex_);
        if (seenLocally(key, Clock::now())) co_return true;
    }
    if (redis_ == nullptr) co_return false;
    const auto stored =
        co_await platform::redis::SetIfAbsent(*redis_, std::move(key), "1", REMEMBERED);
    // Not stored: the key was there, set by another instance. Any failure leaves the decision
    // to this process's memory, which did not know the id.
    co_return stored && !*stored;
}

boost::asio::awaitable<void> Redelivery::Forget(std::vector<EventKey> events) {
    std::vector<std::string> keys;
    keys.reserve(events.size());
    {
        std::lock_guard lock(mutex_);
        for (const auto& event : events) {
            if (!IsEventId(event.EventId)) continue;
            keys.push_back(Key(event.GroupId, event.EventId));
            forgetLocally(keys.back());
        }
    }
    if (redis_ == nullptr) co_return;
    for (std::size_t from = 0; from < keys.size(); from += FORGET_BATCH) {
        const std::size_t to = std::min(keys.size(), from + FORGET_BATCH);
        std::vector<std::string_view> args{"DEL"};
        args.insert(args.end(), keys.begin() + static_cast<std::ptrdiff_t>(from),
                    keys.begin() + static_cast<std::ptrdiff_t>(to));
        // A failure leaves the rest to expire: Redis is away, and so is every later batch.
        if (!co_await redis_->Execute(args)) co_return;
    }
}

std::size_t Redelivery::LocalBytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace vk
