/*
 * Turns text into percent-encoded form for URLs and back, working on raw bytes with no UTF-8
 * check. Both escapers share one routine that walks the text twice, first to count the output
 * bytes and then to write them. They differ in how a space comes out and in the dot segments,
 * which one of them handles before the shared routine.
 */
#include "platform/text/escape.hpp"

namespace platform::text {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Sized first: escaping is on every message send, and texts run to kilobytes.
std::size_t escapedSize(std::string_view text, bool spaceAsPlus) {
    std::size_t size = text.size();
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // An escaped byte takes three characters instead of one; a space written as "+" does not
        // grow.
        if (!unreserved(c) && !(spaceAsPlus && c == ' ')) size += 2;
    }
    return size;
}

std::string escape(std::string_view text, bool spaceAsPlus) {
    std::string out;
    out.reserve(escapedSize(text, spaceAsPlus));
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else if (spaceAsPlus && c == ' ') {
            out += '+';
        } else {
            AppendPercent(out, c);
        }
    }
    return out;
}

}  // namespace

void AppendPercent(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
}

bool PercentDecode(std::string_view in, std::string& out) {
    out.clear();
    std::size_t i = in.find('%');
    if (i == std::string_view::npos) {
        out.assign(in);
        return true;
    }
    out.reserve(in.size());
    out.append(in.substr(0, i));
    for (; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Two more bytes must exist before they are read: "%4" has size 2, so 0 + 2 >= 2 refuses
        // it.
        if (i + 2 >= in.size()) return false;
        const int hi = HexValue(in[i + 1]);
        const int lo = HexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Steps over the two digits; the loop's own increment passes the last byte.
        i += 2;
    }
    return true;
}

std::string EscapeQuery(std::string_view text) { return escape(text, true); }

std::string EscapePathSegment(std::string_view text) {
    // Every dot of these is unreserved, so the general rule would keep them.
    if (text == "." || text == "..") {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
        return out;
    }
    return escape(text, false);
}

}  // namespace platform::text
