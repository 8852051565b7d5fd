#include "vk/note_text.hpp"

#include "platform/text/escape.hpp"

namespace vk::detail {

void appendOutsideText(std::string& line, std::string text, std::string_view token) {
    if (!token.empty()) {
        // The search goes on after the mark, which may hold the token itself ("t", "token").
        constexpr std::string_view MARK = "<token>";
        for (auto at = text.find(token); at != std::string::npos;
             at = text.find(token, at + MARK.size())) {
            text.replace(at, token.size(), MARK);
        }
    }
    if (text.size() > NOTE_TEXT_LIMIT) {
        std::size_t cut = NOTE_TEXT_LIMIT;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text.append("...");
    }
    line.push_back('"');
    platform::text::AppendPrintable(line, text);
    line.push_back('"');
}

}  // namespace vk::detail
