#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vk {

// The longest message VK's messages.send takes, in characters. Counted here in UTF-16 code units
// (a character beyond U+FFFF counts twice), which is never less than the count of code points:
// whichever of the two VK counts, a text cut to this fits.
inline constexpr std::size_t MAX_MESSAGE_CHARACTERS = 4096;

// `text` when it fits; else its longest beginning that ends a line ("\n") and fits; else, when
// even the first line does not fit, its first MAX_MESSAGE_CHARACTERS characters (never half a
// UTF-8 sequence). A reply of eight offers with very long names or links then still goes out,
// with the offers that fit, instead of a request VK would refuse.
std::string FitMessage(std::string text);

}  // namespace vk
