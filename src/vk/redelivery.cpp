#include "vk/redelivery.hpp"

#include <utility>

#include "platform/redis/commands.hpp"

namespace vk {

Redelivery::Redelivery(const platform::redis::Client* redis, std::size_t localCapacity)
    : redis_(redis), capacity_(localCapacity) {}

bool Redelivery::seenLocally(const std::string& key, Clock::time_point now) {
    const auto forgetOldest = [this] {
        seen_.erase(seen_.find(*order_.front().Key));
        order_.pop_front();
    };
    while (!order_.empty() && now - order_.front().At >= REMEMBERED) forgetOldest();
    if (seen_.contains(key)) return true;
    if (order_.size() >= capacity_) forgetOldest();
    order_.push_back({now, &*seen_.insert(key).first});
    return false;
}

boost::asio::awaitable<bool> Redelivery::IsRepeat(std::int64_t groupId, std::string eventId) {
    if (eventId.empty()) co_return false;
    std::string key = "cardbot:event:" + std::to_string(groupId) + ":" + eventId;
    {
        // Also when Redis would answer: two deliveries racing into this one process are told
        // apart here, before either has asked Redis.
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

}  // namespace vk
