#pragma once

#include <optional>
#include <string_view>

namespace platform::http {

// How talkative the server is. Debug (the default) writes the start-up messages and notes
// refused status changes on standard error; release and test write neither.
enum class Mode { Debug, Release, Test };

// The environment variable that selects the mode: debug, release or test; unset or empty is debug.
inline constexpr const char* MODE_VARIABLE = "CARDBOT_MODE";

// "debug", "release", "test" (exactly, lower case) or "" (debug); anything else gives nothing.
std::optional<Mode> ParseMode(std::string_view text) noexcept;

std::string_view ModeName(Mode mode) noexcept;

}  // namespace platform::http
