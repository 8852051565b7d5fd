#pragma once
// What the server writes on its log and error descriptors: whole, unbuffered writes that lines
// of other threads cannot split, and escaping that keeps outside input from forging lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/write_whole.hpp"

namespace platform::http {

// The tag in front of every message the server writes on standard error, and of its request log.
inline constexpr std::string_view SERVER_TAG = "[cardbot-http]";

// Writes one line, SERVER_TAG, a blank and `text`, with WriteWhole: the server's own start-up
// messages and notes on its error output.
void WriteNote(int fd, std::string_view text);

// Appends the decimal digits of `value`.
void AppendDecimal(std::string& out, std::uint64_t value);

// Appends `text` with every byte below 0x20 and 0x7F shown as "\xNN", so that outside input
// cannot forge lines or terminal escapes in what the server writes.
void AppendPrintable(std::string& out, std::string_view text);

}  // namespace platform::http
