/*
 * Maps between mode text and Mode by exact comparison, so "Release" gives nullopt.
 */
#include "platform/http_server/mode.hpp"

namespace platform::http {

std::optional<Mode> ParseMode(std::string_view text) noexcept {
    if (text.empty() || text == "debug") return Mode::Debug;
    if (text == "release") return Mode::Release;
    if (text == "test") return Mode::Test;
    return std::nullopt;
}

std::string_view ModeName(Mode mode) noexcept {
    switch (mode) {
        case Mode::Debug:
            return "debug";
        case Mode::Release:
            return "release";
        case Mode::Test:
            return "test";
    }
    // Reached only by a value that is no enumerator, such as a cast integer.
    return "debug";
}

}  // namespace platform::http
