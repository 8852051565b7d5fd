#include "platform/text/escape.hpp"

namespace platform::text {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
}

// Sized first: escaping is on every message send, and texts run to kilobytes.
std::size_t escapedSize(std::string_view text, bool spaceAsPlus) {
    std::size_t size = text.size();
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!unreserved(c) && !(spaceAsPlus && c == ' ')) size += 2;
    }
    return size;
}

}  // namespace

std::string EscapeQuery(std::string_view text) {
    std::string out;
    out.reserve(escapedSize(text, true));
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            appendPercent(out, c);
        }
    }
    return out;
}

std::string EscapePathSegment(std::string_view text) {
    if (text == "." || text == "..") {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
        return out;
    }
    std::string out;
    out.reserve(escapedSize(text, false));
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            appendPercent(out, c);
        }
    }
    return out;
}

}  // namespace platform::text
