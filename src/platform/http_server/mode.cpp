#include "platform/http_server/mode.hpp"

#include <cstdlib>
#include <string>

#include "platform/http_server/output.hpp"

namespace platform::http {

std::optional<Mode> ParseMode(std::string_view text) noexcept {
    if (text.empty() || text == "debug") return Mode::Debug;
    if (text == "release") return Mode::Release;
    if (text == "test") return Mode::Test;
    return std::nullopt;
}

std::optional<Mode> ModeFromEnvironment(int errorFd) {
    const char* value = std::getenv(MODE_VARIABLE);
    const std::string_view text = value == nullptr ? std::string_view() : value;
    auto mode = ParseMode(text);
    if (!mode) {
        std::string message = std::string(SERVER_TAG) + " unknown " + MODE_VARIABLE + " \"";
        AppendPrintable(message, text);
        message += "\": use debug, release or test\n";
        WriteWhole(errorFd, message);
    }
    return mode;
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
    return "debug";
}

}  // namespace platform::http
