#include "vk/message_length.hpp"

namespace vk {

std::string FitMessage(std::string text) {
    std::size_t units = 0;
    std::size_t lastLineEnd = 0;  // bytes up to and including the last "\n" that fits
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: part of the character before
        // A four-byte sequence is a character beyond U+FFFF: a surrogate pair in UTF-16.
        units += byte >= 0xF0 ? 2 : 1;
        if (units > MAX_MESSAGE_CHARACTERS) {
            text.resize(lastLineEnd != 0 ? lastLineEnd : i);
            return text;
        }
        if (byte == '\n') lastLineEnd = i + 1;
    }
    return text;
}

}  // namespace vk
