/*
 * Converts numbers to and from text. Reading a double takes two passes: split checks the syntax,
 * which is wider than what std::from_chars takes, and sorts the text into Parts; ParseDouble then
 * rebuilds a plain number from them for from_chars to convert. Parts also lets tooLarge tell
 * overflow, an error, from underflow, which gives zero. Writing a double lays out the digits that
 * Shortest finds. The whole-number functions stand apart and work on unsigned 64-bit values.
 */
#include "platform/text/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/text/escape.hpp"
#include "platform/text/lower.hpp"
#include "platform/text/shortest.hpp"

namespace platform::text {
namespace {

bool isDigit(char c, bool hex) { return hex ? HexValue(c) >= 0 : c >= '0' && c <= '9'; }

// A number of the accepted syntax, taken apart. `Mantissa` keeps its point, loses its
// underscores; `Exponent` is saturated, which only matters for telling overflow from underflow.
struct Parts {
    bool Negative = false;
    bool Hex = false;
    std::string Mantissa;
    // A view into the text being parsed, underscores included, so it must not outlive that text.
    std::string_view ExponentText;  // with its sign, without "e" or "p"; may be empty (decimal)
    long long Exponent = 0;
};

constexpr long long EXPONENT_CAP = 1'000'000'000;

// Reads the syntax; false for anything outside it.
bool split(std::string_view s, Parts& parts) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) parts.Negative = s[i++] == '-';
    // Something must follow the prefix: a bare "0x" is read as the decimal 0 and then fails at the
    // "x", which is no exponent mark.
    if (s.size() - i > 2 && s[i] == '0' && AsciiLower(s[i + 1]) == 'x') {
        parts.Hex = true;
        i += 2;
    }
    // "saw" is what came last: a digit (or the base prefix), an underscore, or anything else.
    enum class Saw { Digit, Underscore, Other } saw = parts.Hex ? Saw::Digit : Saw::Other;
    bool digits = false, point = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (isDigit(c, parts.Hex)) {
            parts.Mantissa.push_back(c);
            digits = true;
            saw = Saw::Digit;
        } else if (c == '_') {
            if (saw != Saw::Digit) return false;
            saw = Saw::Underscore;
        } else if (c == '.' && !point) {
            // No underscore may touch the point: "1_.5" fails here, and "1._5" fails above because
            // the point leaves `saw` at Other.
            if (saw == Saw::Underscore) return false;
            parts.Mantissa.push_back(c);
            point = true;
            saw = Saw::Other;
        } else {
            // A second point also ends the mantissa here and is then refused as an exponent mark.
            break;
        }
    }
    if (!digits || saw == Saw::Underscore) return false;
    const char expChar = parts.Hex ? 'p' : 'e';
    if (i == s.size()) return !parts.Hex;  // a hexadecimal number needs its exponent
    if (AsciiLower(s[i]) != expChar) return false;
    ++i;
    const std::size_t expStart = i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    if (i == s.size() || !isDigit(s[i], false)) return false;
    saw = Saw::Other;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (isDigit(c, false)) {
            // Digits past the cap are still checked but no longer added, so the value stays below
            // 10^10 and cannot overflow.
            if (parts.Exponent < EXPONENT_CAP) parts.Exponent = parts.Exponent * 10 + (c - '0');
            saw = Saw::Digit;
        } else if (c == '_') {
            if (saw != Saw::Digit) return false;
            saw = Saw::Underscore;
        } else {
            return false;
        }
    }
    if (saw == Saw::Underscore) return false;
    if (expNegative) parts.Exponent = -parts.Exponent;
    parts.ExponentText = s.substr(expStart);
    return true;
}

// Whether a value that from_chars found out of range is too large (rather than too small): the
// position of its leading digit, in digits of its base, plus the exponent in those digits.
bool tooLarge(const Parts& parts) {
    const std::string_view m = parts.Mantissa;
    const std::size_t point = std::min(m.find('.'), m.size());
    const std::size_t first = m.find_first_not_of("0.");
    if (first == std::string_view::npos) return false;  // zero is never out of range
    // The power of the base just above the leading digit: "1e400" has order 1 and sums to 401, too
    // large; "0.001e-400" has order -2 and sums to -402, too small. The sign is enough, as
    // out-of-range values lie far from 1.
    long long order = first < point ? static_cast<long long>(point - first)
                                    : -static_cast<long long>(first - point - 1);
    // A hexadecimal digit is worth four bits, and the exponent counts powers of two.
    if (parts.Hex) return order * 4 + parts.Exponent > 0;
    return order + parts.Exponent > 0;
}

}  // namespace

Result<double> ParseDouble(std::string_view text) {
    {
        std::string_view word = text;
        bool signed_ = false, negative = false;
        if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
            signed_ = true;
            negative = word[0] == '-';
            word.remove_prefix(1);
        }
        if (EqualsIgnoringAsciiCase(word, "inf") || EqualsIgnoringAsciiCase(word, "infinity")) {
            return negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
        }
        // A signed "nan" falls through to split, which refuses it for having no digits.
        if (!signed_ && EqualsIgnoringAsciiCase(word, "nan"))
            return std::numeric_limits<double>::quiet_NaN();
    }
    Parts parts;
    if (!split(text, parts)) return Errc::Parse;
    // from_chars takes neither a sign nor a base prefix, and no underscores.
    std::string number = parts.Mantissa;
    if (!parts.ExponentText.empty()) {
        number.push_back(parts.Hex ? 'p' : 'e');
        for (char c : parts.ExponentText) {
            if (c != '_') number.push_back(c);
        }
    }
    double value = 0;
    const auto format = parts.Hex ? std::chars_format::hex : std::chars_format::general;
    const auto [end, ec] =
        std::from_chars(number.data(), number.data() + number.size(), value, format);
    if (ec == std::errc::result_out_of_range) {
        if (tooLarge(parts)) return Errc::Parse;
        // Too small for a double: the result is zero, which still takes the sign below, so
        // "-1e-400" gives -0.0.
        value = 0;
    } else if (ec != std::errc() || end != number.data() + number.size()) {
        return Errc::Parse;
    }
    return parts.Negative ? -value : value;
}

void AppendDouble(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    // Caught before the sign is written, so -0.0 comes out as "0" too.
    if (value == 0) {
        out += '0';
        return;
    }
    const ShortestDecimal d = Shortest(value);
    if (d.Negative) out += '-';
    const int e = d.Exponent;
    const auto n = static_cast<int>(d.Digits.size());
    if (e >= -4 && e <= 5) {
        if (e < 0) {
            // 0.00012 has Digits "12" and exponent -4: "0.", three zeros, then "12".
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += d.Digits;
        } else if (n <= e + 1) {
            out += d.Digits;
            // 1200 has Digits "12" and exponent 3, so two zeros fill the places up to the units.
            out.append(static_cast<std::size_t>(e + 1 - n), '0');
        } else {
            // 123.45 has Digits "12345" and exponent 2, so the point goes after three digits.
            out.append(d.Digits, 0, static_cast<std::size_t>(e + 1));
            out += '.';
            out.append(d.Digits, static_cast<std::size_t>(e + 1));
        }
        return;
    }
    out += d.Digits[0];
    if (n > 1) {
        out += '.';
        out.append(d.Digits, 1);
    }
    out += e < 0 ? "e-" : "e+";
    const int magnitude = e < 0 ? -e : e;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

std::string FormatDouble(double value) {
    std::string out;
    AppendDouble(out, value);
    return out;
}

std::optional<std::uint64_t> ParseWhole(std::string_view text, std::uint64_t max) noexcept {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no minus sign for an unsigned type and reports an error for empty or
    // overflowing text; the end check refuses trailing bytes.
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

void AppendDecimal(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits.
    char digits[20];
    std::size_t n = 0;
    // Digits come out lowest first and are appended in reverse; the body runs once even for 0,
    // which gives "0".
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace platform::text
