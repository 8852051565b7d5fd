/*
 * Checks DecodeToUtf8 byte for byte. Each table row gives an encoding, raw input and the exact
 * UTF-8 wanted, and one parameterized test runs them all, so a new case needs only a new row.
 * Malformed input is expected to yield U+FFFD in the output, not to fail the call. Two long inputs
 * outside the table repeat a short pattern thousands of times, to catch characters lost or split
 * deep inside a text.
 */
#include "platform/html/decode.hpp"

#include <gtest/gtest.h>
#include "support/named_case.hpp"

namespace platform::html {
namespace {

using testsupport::PrintTo;

using namespace std::literals;

// U+FFFD as UTF-8. Rows wrap it in std::string because + does not join two string_views.
constexpr std::string_view FFFD = "\xEF\xBF\xBD";

struct DecodeCase {
    const char* Name;
    Encoding Enc;
    // Input holding a zero byte needs the sv suffix: built from a plain literal, the view would
    // end at the first zero, and "a\0b" would test only "a".
    std::string_view In;
    // Owns its bytes, since many rows build it from temporaries that a view would outlive.
    std::string Want;
};

// How many U+FFFD a bad sequence gives depends on how far it could still have been valid. E2 82
// begins a real character, so cut short it gives one; after ED only 80 to 9F may follow, so ED A0
// 80 gives three. For a surrogate pair, D83C DCCF is 0x10000 + (0x3C << 10) + 0xCF = U+1F0CF, or
// F0 9F 83 8F. Literals are split before "A" because a hex escape would swallow it as another
// digit.
const DecodeCase DECODE_CASES[] = {
    // windows-1252: the C1 range maps to typographic characters, except five bytes that the
    // index keeps as controls.
    {"W1252Ascii", Encoding::Windows1252, "<p>Bolt</p>", "<p>Bolt</p>"},
    {"W1252Euro", Encoding::Windows1252, "\x80", "\xE2\x82\xAC"},
    {"W1252ControlKept", Encoding::Windows1252, "\x81", "\xC2\x81"},
    {"W1252Quotes", Encoding::Windows1252, "\x93Q\x94", "\xE2\x80\x9CQ\xE2\x80\x9D"},
    {"W1252Latin1Range", Encoding::Windows1252, "\xC6ther \xFF", "\xC3\x86ther \xC3\xBF"},
    {"W1252Nul", Encoding::Windows1252, "a\0b"sv, "a\0b"s},
    {"UnassignedPointer", Encoding::Windows1253, "\xAA", std::string(FFFD)},
    {"Koi8R", Encoding::Koi8R, "\xF7\xC1\xCC", "\xD0\x92\xD0\xB0\xD0\xBB"},  // Вал

    // UTF-8 with one U+FFFD per maximal subpart
    {"Utf8Valid", Encoding::Utf8, "\xC3\x86 \xE2\x82\xAC \xF0\x9F\x83\x8F",
     "\xC3\x86 \xE2\x82\xAC \xF0\x9F\x83\x8F"},
    {"Utf8LoneTrail", Encoding::Utf8, "a\x80z", "a" + std::string(FFFD) + "z"},
    {"Utf8Overlong", Encoding::Utf8, "\xC0\xAF", std::string(FFFD) + std::string(FFFD)},
    {"Utf8OverlongThreeByte", Encoding::Utf8, "\xE0\x80\xAF",
     std::string(FFFD) + std::string(FFFD) + std::string(FFFD)},
    {"Utf8Surrogate", Encoding::Utf8, "\xED\xA0\x80",
     std::string(FFFD) + std::string(FFFD) + std::string(FFFD)},
    {"Utf8AboveMax", Encoding::Utf8, "\xF4\x90\x80\x80",
     std::string(FFFD) + std::string(FFFD) + std::string(FFFD) + std::string(FFFD)},
    {"Utf8TruncatedThenAscii", Encoding::Utf8,
     "\xE2\x82"
     "A",
     std::string(FFFD) + "A"},
    {"Utf8TruncatedFourByte", Encoding::Utf8,
     "\xF0\x9F\x83"
     "A\xF0\x9F",
     std::string(FFFD) + "A" + std::string(FFFD)},
    {"Utf8InvalidLead", Encoding::Utf8, "\xFF\xFE", std::string(FFFD) + std::string(FFFD)},

    // UTF-16
    {"Utf16LeAscii", Encoding::Utf16Le, "<\0p\0>\0"sv, "<p>"},
    {"Utf16BeAscii", Encoding::Utf16Be, "\0<\0p\0>"sv, "<p>"},
    {"Utf16LeBmp", Encoding::Utf16Le, "\xAC\x20"sv, "\xE2\x82\xAC"},
    {"Utf16BePair", Encoding::Utf16Be, "\xD8\x3C\xDC\xCF", "\xF0\x9F\x83\x8F"},
    {"Utf16LePair", Encoding::Utf16Le, "\x3C\xD8\xCF\xDC", "\xF0\x9F\x83\x8F"},
    {"Utf16LoneTrail", Encoding::Utf16Be, "\xDC\x00\0A"sv, std::string(FFFD) + "A"},
    {"Utf16LeadThenNonTrail", Encoding::Utf16Be, "\xD8\x00\0A"sv, std::string(FFFD) + "A"},
    {"Utf16LeadAtEnd", Encoding::Utf16Be, "\0A\xD8\x00"sv, "A" + std::string(FFFD)},
    {"Utf16OddByte", Encoding::Utf16Le, "A\0B"sv, "A" + std::string(FFFD)},
    {"Utf16LeadAndOddByteOneError", Encoding::Utf16Be, "\xD8\x00\x41"sv, std::string(FFFD)},

    // the rest of the standard's own decoders
    {"XUserDefined", Encoding::XUserDefined, "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
    {"ReplacementNonEmpty", Encoding::Replacement, "<html>anything", std::string(FFFD)},
    {"ReplacementEmpty", Encoding::Replacement, "", ""},

    // multi-byte encodings through ICU, with the converters that match the standard's decoders
    {"ShiftJis", Encoding::ShiftJis, "\x82\xA0", "\xE3\x81\x82"},          // あ
    {"ShiftJisNecRow13", Encoding::ShiftJis, "\x87\x40", "\xE2\x91\xA0"},  // ①
    {"EucJp", Encoding::EucJp, "\xA4\xA2", "\xE3\x81\x82"},                // あ
    {"Iso2022Jp", Encoding::Iso2022Jp, "\x1B$B$\"\x1B(Ba",
     "\xE3\x81\x82"
     "a"},                                               // あa
    {"Gbk", Encoding::Gbk, "\xC4\xE3", "\xE4\xBD\xA0"},  // 你
    {"Gb18030FourByte", Encoding::Gb18030, "\x81\x30\x81\x30", "\xC2\x80"},
    {"Big5", Encoding::Big5, "\xA4\xA4", "\xE4\xB8\xAD"},                // 中
    {"EucKr", Encoding::EucKr, "\xB0\xA1", "\xEA\xB0\x80"},              // 가
    {"EucKrUhcExtension", Encoding::EucKr, "\x81\x41", "\xEA\xB0\x82"},  // 갂
    {"ShiftJisInvalidTrail", Encoding::ShiftJis, "\x82\x20z", std::string(FFFD) + " z"},
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ToUtf8) {
    EXPECT_EQ(DecodeToUtf8(std::string(GetParam().In), GetParam().Enc), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, Decode, testing::ValuesIn(DECODE_CASES), testsupport::CaseName());

// Long inputs cross the ASCII fast path's word boundaries and ICU's output chunks.
TEST(DecodeLong, KeepsEveryCharacterAcrossChunks) {
    std::string sjis, want;
    // Four bytes in and five out each round, 20000 and 25000 in all, switching between ASCII and
    // double-byte text every two bytes.
    for (int i = 0; i < 5000; ++i) {
        sjis += "ab\x82\xA0";
        want += "ab\xE3\x81\x82";
    }
    EXPECT_EQ(DecodeToUtf8(sjis, Encoding::ShiftJis), want);

    std::string utf16;  // U+1F0CF as a surrogate pair, many times over
    std::string wantPairs;
    // No byte of the pair is zero, so += appends all four. A pair cut between its halves would
    // show as U+FFFD.
    for (int i = 0; i < 5000; ++i) {
        utf16 += "\x3C\xD8\xCF\xDC";
        wantPairs += "\xF0\x9F\x83\x8F";
    }
    EXPECT_EQ(DecodeToUtf8(utf16, Encoding::Utf16Le), wantPairs);
}

}  // namespace
}  // namespace platform::html
