#include "platform/text/lower.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.hpp"

namespace {

using platform::text::ToLowerSimple;
using testsupport::PrintTo;

struct LowerCase {
    const char* Name;
    std::string In;
    std::string Want;
};

const LowerCase CASES[] = {
    {"Empty", "", ""},
    {"Ascii", "XLN-M19_a~1", "xln-m19_a~1"},
    {"Cyrillic", "ДОМ", "дом"},
    {"Greek", "ΣΑΣ", "σασ"},  // simple mapping: no final-sigma context
    // Simple mappings map one code point to one: İ to plain i (the full mapping adds U+0307),
    // and a changed length in bytes (Ⱥ, 2 bytes, to ⱥ, 3 bytes) is kept.
    {"DottedCapitalI", "\xC4\xB0", "i"},
    {"LengthChanges", "\xC8\xBA", "\xE2\xB1\xA5"},
    {"FourByte", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret 𐐀 to 𐐨
    {"NoCase", "日本 123", "日本 123"},
    // Bytes that are no character stay as they are, and so does what follows them.
    {"IllFormed",
     "A\xFF"
     "B\xC3",
     "a\xFF"
     "b\xC3"},
    {"EncodedSurrogate", "\xED\xA0\x80Q", "\xED\xA0\x80q"},
};

class Lower : public testing::TestWithParam<LowerCase> {};

TEST_P(Lower, MapsEachCodePoint) { EXPECT_EQ(ToLowerSimple(GetParam().In), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, Lower, testing::ValuesIn(CASES), testsupport::CaseName());

}  // namespace
