/*
 * Appends JSON string and number tokens to a buffer the caller owns; commas, colons and braces are
 * left to the caller. A string is scanned once: bytes that need no change gather into a run, which
 * is copied in one piece when an escape interrupts it or the text ends. A number gets its digits
 * and decimal exponent from text::Shortest, and the code here only places the point, the padding
 * zeros and the exponent. No state is kept between calls.
 */
#include "platform/json/writer.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/text/shortest.hpp"
#include "platform/text/utf8.hpp"

namespace platform::json {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, std::uint8_t code) {
    out += "\\u00";
    out += HEX_DIGITS[code >> 4];
    out += HEX_DIGITS[code & 0xF];
}

// The escape of an ASCII byte, or nullptr when it is copied as it is.
const char* asciiEscape(std::uint8_t c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t copied = 0;  // text[copied, i) is still to be copied as it is
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (c >= 0x80) {
            // A length of 0 marks an ill-formed sequence. The test for 3 comes first below, so the
            // reads at i + 1 and i + 2 stay inside the text.
            length = platform::text::ValidSequenceLength(text.substr(i));
            // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript sources.
            const bool lineSeparator = length == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                                       (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
            if (length != 0 && !lineSeparator) {
                i += length;
                continue;
            }
            out.append(text, copied, i - copied);
            if (lineSeparator) {
                out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            } else {
                out += "\\ufffd";
                length = 1;
            }
        } else {
            out.append(text, copied, i - copied);
            if (const char* escape = asciiEscape(c)) {
                out += escape;
            } else {
                appendUnicodeEscape(out, c);
            }
        }
        i += length;
        copied = i;
    }
    out.append(text, copied, text.size() - copied);
    out += '"';
}

bool AppendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) return false;
    const text::ShortestDecimal d = text::Shortest(value);
    const auto digits = static_cast<int>(d.Digits.size());
    const double magnitude = std::fabs(value);
    if (d.Negative) out += '-';
    if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
        // Exponent is the power of ten of the first digit. Below zero, -Exponent - 1 zeros follow
        // the point: digits 25 with exponent -3 give 0.0025.
        if (d.Exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-d.Exponent - 1), '0');
            out += d.Digits;
        } else if (d.Exponent >= digits - 1) {
            out += d.Digits;
            out.append(static_cast<std::size_t>(d.Exponent - (digits - 1)), '0');
        } else {
            // Digits 125 with exponent 1 split after two: 12.5.
            const auto point = static_cast<std::size_t>(d.Exponent + 1);
            out.append(d.Digits, 0, point);
            out += '.';
            out.append(d.Digits, point);
        }
        return true;
    }
    out += d.Digits[0];
    if (digits > 1) {
        out += '.';
        out.append(d.Digits, 1);
    }
    out += d.Exponent < 0 ? "e-" : "e+";
    out += std::to_string(d.Exponent < 0 ? -d.Exponent : d.Exponent);
    return true;
}

}  // namespace platform::json
