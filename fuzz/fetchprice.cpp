// fetchPrice against an independent reading: the accepted syntax as a regular expression and the
// value from the C library's strtod.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "cardsinfo/scgprices_internal.hpp"
#include "check.hpp"

using fuzz::Check;

namespace {

// Underscores may stand singly between digits, and also right after 0x: "1_000.5" matches, "1__0"
// and "1_" do not. A hexadecimal number must have a p exponent, so "0x1p3" matches and "0x10" does
// not.
const std::regex& numberSyntax() {
    static const std::regex re(
        "[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)"
        "(?:[eE][+-]?[0-9](?:_?[0-9])*)?"
        "|[+-]?0[xX](?:_?[0-9a-fA-F](?:_?[0-9a-fA-F])*(?:\\.(?:[0-9a-fA-F](?:_?[0-9a-fA-F])*)?)?"
        "|\\.[0-9a-fA-F](?:_?[0-9a-fA-F])*)[pP][+-]?[0-9](?:_?[0-9])*",
        std::regex::ECMAScript | std::regex::optimize);
    return re;
}

// The sign belongs to the infinities alone: "-inf" matches, "-nan" does not and goes on to
// numberSyntax, which refuses it too.
const std::regex& special() {
    static const std::regex re("[+-]?(?:inf|infinity)|nan", std::regex::icase);
    return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Long inputs only slow the regular expressions (which recurse per character) down.
    if (size > 200) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto got = cardsinfo::detail::fetchPrice(text);
    const std::size_t dollar = text.find('$');
    if (dollar == std::string::npos) {
        Check(!got && got.error() == platform::Errc::NotFound);
        return 0;
    }
    // The price runs from the first dollar sign to the next one or the end: "a$1.50$2" gives
    // "1.50".
    std::string piece = text.substr(dollar + 1);
    piece = piece.substr(0, piece.find('$'));
    if (std::regex_match(piece, special())) {
        Check(got.has_value());
        // Of the special words only "nan" has an a and no i.
        if (piece.find_first_of("aA") != std::string::npos &&
            piece.find_first_of("iI") == std::string::npos) {
            Check(std::isnan(*got));
        } else {
            Check(std::isinf(*got) && std::signbit(*got) == (piece[0] == '-'));
        }
        return 0;
    }
    if (!std::regex_match(piece, numberSyntax())) {
        Check(!got);
        return 0;
    }
    // strtod would stop at an underscore, so "1_000" is read as "1000".
    std::string plain;
    for (char c : piece) {
        if (c != '_') plain.push_back(c);
    }
    // strtod sets errno on a range error but never clears it.
    errno = 0;
    char* end = nullptr;
    const double want = std::strtod(plain.c_str(), &end);
    Check(end == plain.c_str() + plain.size());
    // ERANGE also reports underflow: "1e999" must be refused, while "1e-999" goes on to the
    // comparison.
    if (errno == ERANGE && std::isinf(want)) {
        Check(!got);  // too large
        return 0;
    }
    Check(got.has_value());
    // The signs are compared apart because -0.0 == 0.0 holds.
    Check(*got == want && std::signbit(*got) == std::signbit(want));
    return 0;
}
