#pragma once
// What the server writes on its log and error descriptors: whole, unbuffered writes that lines
// of other threads cannot split. The escaping that keeps outside input from forging lines is
// platform/text's (AppendPrintable).

#include <string_view>

#include "platform/write_whole.hpp"

namespace platform::http {

// The tag in front of every message the server writes on standard error, and of its request log.
inline constexpr std::string_view SERVER_TAG = "[cardbot-http]";

// Writes one line, SERVER_TAG, a blank and `text`, with WriteWhole: the server's own start-up
// messages and notes on its error output.
void WriteNote(int fd, std::string_view text);

}  // namespace platform::http
