#include "cardsinfo/index/normalize.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "platform/text/lower.hpp"
#include "platform/text/utf8.hpp"

namespace cardsinfo::index {

namespace {

// Builds a key: letters and digits as they come, a run of separators as one blank between words.
class KeyWriter {
public:
    explicit KeyWriter(std::size_t reserve) { key_.reserve(reserve); }

    void Letter(char32_t c) {
        if (blank_ && !key_.empty()) key_.push_back(U' ');
        blank_ = false;
        key_.push_back(c);
    }
    void Letters(std::u32string_view letters) {
        for (const char32_t c : letters) Letter(c);
    }
    void Separator() { blank_ = true; }
    std::u32string Take() { return std::move(key_); }

private:
    std::u32string key_;
    bool blank_ = false;
};

// Apostrophes and full stops join what is around them: members write "Urza's", "Urzas" and
// "Urza’s" alike. Taken out before normalisation, which turns some of them (the acute accent)
// into a blank and a combining mark.
bool joins(char32_t c) {
    return c == U'\'' || c == U'.' || c == U'`' || c == 0x2019 || c == 0x2018 || c == 0x02BC ||
           c == 0x00B4;
}

// Letters that no decomposition takes apart but that readers take for plain Latin ones.
struct Spelling {
    char32_t Letter;
    std::u32string_view As;
};
constexpr Spelling SPELLINGS[] = {
    {0x00E6, U"ae"},  // æ
    {0x0153, U"oe"},  // œ
    {0x00F8, U"o"},   // ø
    {0x0142, U"l"},   // ł
    {0x0111, U"d"},   // đ
    {0x00F0, U"d"},   // ð
    {0x00FE, U"th"},  // þ
    {0x0131, U"i"},   // dotless ı
};

std::u32string_view spelledAs(char32_t c) {
    for (const auto& spelling : SPELLINGS) {
        if (spelling.Letter == c) return spelling.As;
    }
    return {};
}

void writeCodePoint(KeyWriter& key, char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK) return;
    if (const auto spelled = spelledAs(c); !spelled.empty()) {
        key.Letters(spelled);
    } else if (u_isalnum(static_cast<UChar32>(c))) {
        key.Letter(c);
    } else {
        key.Separator();
    }
}

// The same rules for a text of ASCII alone, without a round trip through UTF-16: most names and
// most of what members type.
std::u32string asciiKey(std::string_view text) {
    KeyWriter key(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') {
            key.Letter(static_cast<char32_t>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            key.Letter(c);
        } else if (!joins(c)) {
            key.Separator();
        }
    }
    return key.Take();
}

// The code point of UTF-16 at `at`, which moves past it; a lone surrogate is taken as it is (it
// is no letter). ICU's U16_NEXT does the same, in a macro that -Wsign-conversion rejects.
UChar32 nextCodePoint(const char16_t* units, std::int32_t& at, std::int32_t size) {
    const auto lead = static_cast<UChar32>(units[at++]);
    if (lead >= 0xD800 && lead <= 0xDBFF && at < size) {
        const auto trail = static_cast<UChar32>(units[at]);
        if (trail >= 0xDC00 && trail <= 0xDFFF) {
            ++at;
            return 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00);
        }
    }
    return lead;
}

// Runs one ICU normaliser over `in`, growing the output once when ICU says how much it needs.
std::u16string normalize(const UNormalizer2* normalizer, const std::u16string& in) {
    std::u16string out(in.size() * 2 + 16, u'\0');
    const auto run = [&] {
        UErrorCode error = U_ZERO_ERROR;
        const std::int32_t length =
            unorm2_normalize(normalizer, in.data(), static_cast<std::int32_t>(in.size()),
                             out.data(), static_cast<std::int32_t>(out.size()), &error);
        return std::make_pair(length, error);
    };
    auto [length, error] = run();
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        std::tie(length, error) = run();
    }
    if (U_FAILURE(error)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The key of a name of signs alone ("_____" is a card): its characters but blanks, lower-cased,
// one blank between the runs.
std::u32string signsKey(std::string_view utf8) {
    const std::string lower = platform::text::ToLowerSimple(utf8);
    KeyWriter key(lower.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
    const auto length = static_cast<std::int32_t>(lower.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || u_isUWhiteSpace(c)) {
            key.Separator();
        } else {
            key.Letter(static_cast<char32_t>(static_cast<std::uint32_t>(c)));
        }
    }
    return key.Take();
}

// NormalizeName but for names of signs alone, which give "" here.
std::u32string lettersKey(std::string_view utf8) {
    if (platform::text::SkipAscii(utf8, 0) == utf8.size()) return asciiKey(utf8);

    UErrorCode error = U_ZERO_ERROR;
    // The instances belong to ICU and live as long as the process.
    static const UNormalizer2* const FOLD = unorm2_getNFKCCasefoldInstance(&error);
    static const UNormalizer2* const DECOMPOSE = unorm2_getNFDInstance(&error);
    if (FOLD == nullptr || DECOMPOSE == nullptr) return asciiKey(utf8);

    // UTF-16 never has more units than UTF-8 has bytes; ill-formed bytes become U+FFFD.
    std::u16string wide(utf8.size(), u'\0');
    std::int32_t length = 0;
    error = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &length, utf8.data(),
                         static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr, &error);
    if (U_FAILURE(error)) return {};
    wide.resize(static_cast<std::size_t>(length));
    wide.erase(std::remove_if(wide.begin(), wide.end(), [](char16_t c) { return joins(c); }),
               wide.end());

    const std::u16string folded = normalize(FOLD, wide);
    KeyWriter key(folded.size());
    const auto units = static_cast<std::int32_t>(folded.size());
    for (std::int32_t at = 0; at < units;) {
        const UChar32 c = nextCodePoint(folded.data(), at, units);
        if (c == 0x0439) {  // й: a letter of its own, not и with a diacritic
            key.Letter(U'\u0439');
            continue;
        }
        UChar parts[16];
        error = U_ZERO_ERROR;
        const std::int32_t count = unorm2_getDecomposition(DECOMPOSE, c, parts, 16, &error);
        if (count <= 0 || U_FAILURE(error)) {
            writeCodePoint(key, static_cast<char32_t>(static_cast<std::uint32_t>(c)));
            continue;
        }
        for (std::int32_t p = 0; p < count;) {
            writeCodePoint(key, static_cast<char32_t>(
                                    static_cast<std::uint32_t>(nextCodePoint(parts, p, count))));
        }
    }
    return key.Take();
}

}  // namespace

std::u32string NormalizeName(std::string_view utf8) {
    std::u32string key = lettersKey(utf8);
    return key.empty() ? signsKey(utf8) : key;
}

std::string KeyToUtf8(std::u32string_view key) {
    std::string out;
    out.reserve(key.size());
    for (const char32_t c : key) platform::text::AppendCodePoint(out, c);
    return out;
}

}  // namespace cardsinfo::index
