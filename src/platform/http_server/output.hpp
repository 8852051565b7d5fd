#pragma once
// What the server writes on standard error besides its failure reports (recover.hpp): its
// start-up messages and its notes, all through the process's note sink (platform/notes).

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/notes/sink.hpp"

namespace platform::http {

// The tag in front of every message the server writes on standard error, and of its request log.
inline constexpr std::string_view SERVER_TAG = "[cardbot-http]";

// The server's notes: start-up messages (written at once, before serving), accept failures and,
// in debug mode, a handler's refused status changes. One a minute per key: a temporary accept
// failure's pause in milliseconds (so the first of each length goes out, then one a minute at the
// longest, while descriptors stay short), or one of the keys below.
inline constexpr notes::Source SERVER_NOTES{SERVER_TAG, std::chrono::minutes(1)};
inline constexpr std::int64_t ACCEPT_ENDED_KEY = 0;     // accepting failed for good
inline constexpr std::int64_t REFUSED_CHANGE_KEY = -1;  // a status change or header refused

}  // namespace platform::http
