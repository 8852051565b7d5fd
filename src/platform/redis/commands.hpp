#pragma once
// The commands whose nil answer means something: an absent key for GET, a key already there for
// SET NX. They give that answer as a value, so that only a failure is an error.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/redis/client.hpp"

namespace platform::redis {

// These take the Client by reference: callers co_await them directly, and it outlives them.

// "GET key": the string stored under `key`, or nothing when the key is absent. Redis when it
// holds another type (WRONGTYPE) or the answer is no string; else the errors of Execute.
boost::asio::awaitable<Result<std::optional<std::string>>> Get(const Client& client,
                                                               std::string key);

// "SET key value NX EX ttl" (whole seconds, at least 1): true when the key was absent and now
// holds `value` for `ttl`, false when it existed and was left as it was. The errors of Execute,
// and Parse for an answer that is neither "OK" nor nil.
boost::asio::awaitable<Result<bool>> SetIfAbsent(const Client& client, std::string key,
                                                 std::string value, std::chrono::seconds ttl);

}  // namespace platform::redis
