#include "cardsinfo/index/keyboard.hpp"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "platform/text/utf8.hpp"

namespace cardsinfo::index {

namespace {

// The keys of the two layouts, in the same order: LATIN[i] and CYRILLIC[i] are one key. The
// lower and the shifted rows, letters first, then the keys whose Russian letter is an English
// sign.
constexpr std::u32string_view LATIN =
    U"qwertyuiopasdfghjklzxcvbnm"
    U"QWERTYUIOPASDFGHJKLZXCVBNM"
    U"[];',.`{}:\"<>~";
constexpr std::u32string_view CYRILLIC =
    U"йцукенгшщзфывапролдячсмить"
    U"ЙЦУКЕНГШЩЗФЫВАПРОЛДЯЧСМИТЬ"
    U"хъжэбюёХЪЖЭБЮЁ";
static_assert(LATIN.size() == CYRILLIC.size());

bool isCyrillicLetter(char32_t c) { return CYRILLIC.find(c) != std::u32string_view::npos; }

// Calls `each` with every code point of `utf8`; ill-formed bytes come as U+FFFD.
template <class F>
void forEachCodePoint(std::string_view utf8, F each) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        each(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
    }
}

}  // namespace

std::optional<std::string> SwitchKeyboardLayout(std::string_view utf8) {
    bool cyrillic = false;
    forEachCodePoint(utf8, [&](char32_t c) { cyrillic = cyrillic || isCyrillicLetter(c); });
    const std::u32string_view from = cyrillic ? CYRILLIC : LATIN;
    const std::u32string_view to = cyrillic ? LATIN : CYRILLIC;

    std::string out;
    out.reserve(utf8.size() * 2);
    bool changed = false;
    forEachCodePoint(utf8, [&](char32_t c) {
        const auto key = from.find(c);
        if (key != std::u32string_view::npos) {
            c = to[key];
            changed = true;
        }
        platform::text::AppendCodePoint(out, c);
    });
    if (!changed) return std::nullopt;
    return out;
}

}  // namespace cardsinfo::index
