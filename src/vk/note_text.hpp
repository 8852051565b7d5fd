#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vk::detail {

// The longest piece of outside text a note shows, in bytes.
inline constexpr std::size_t NOTE_TEXT_LIMIT = 300;

// Appends outside text (VK's error message, a transport's reason) to a note, in double quotes:
// every occurrence of `token` (unless empty) replaced by "<token>", should VK ever echo it; cut to
// NOTE_TEXT_LIMIT bytes at a character's start, with "..." after; bytes below 0x20 and 0x7F
// escaped, so that it cannot forge lines or terminal escapes.
void appendOutsideText(std::string& line, std::string text, std::string_view token);

}  // namespace vk::detail
