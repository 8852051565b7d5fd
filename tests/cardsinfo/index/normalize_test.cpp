// The normal form of names and of what members type, the keyboard layout switch, and the edit
// distance the misspelling step measures.
#include "cardsinfo/index/normalize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cardsinfo/index/keyboard.hpp"
#include "cardsinfo/index/matcher.hpp"
#include "support/named_case.hpp"

namespace {

using cardsinfo::index::KeyToUtf8;
using cardsinfo::index::NormalizeName;
using testsupport::PrintTo;

// Both texts are UTF-8 bytes, spelled as hex escapes where a row depends on an exact encoding,
// such as a composed letter against a letter and its combining mark.
struct KeyCase {
    const char* Name;
    std::string In;
    std::string Want;
};

// Apostrophes and full stops vanish, while other punctuation separates words and a run of
// separators leaves one blank: in "Will-o'-the-Wisp" the apostrophe goes and the hyphens part the
// words, giving "will o the wisp". The SharpS literal is split because a hex escape takes every
// hex digit after it, so an "e" directly behind \x9F would become part of the escape.
const KeyCase KEY_CASES[] = {
    {"CaseAndBlanks", "  Lightning \t  BOLT ", "lightning bolt"},
    {"Diacritics", "J\xC3\xB6tun Grunt", "jotun grunt"},
    {"SeveralDiacritics", "D\xC3\xA9j\xC3\xA0 Vu", "deja vu"},
    {"DecomposedDiacritic", "Jo\xCC\x88tun", "jotun"},
    {"Apostrophe", "Urza's Saga", "urzas saga"},
    {"TypographicApostrophe", "Urza\xE2\x80\x99s Saga", "urzas saga"},
    {"FullStops", "B.F.M. (Big Furry Monster)", "bfm big furry monster"},
    {"Punctuation", "Ach! Hans, Run!", "ach hans run"},
    {"Hyphens", "Will-o'-the-Wisp", "will o the wisp"},
    {"Faces", "Dusk // Dawn", "dusk dawn"},
    {"TransformCardName", "Delver of Secrets | Insectile Aberration",
     "delver of secrets insectile aberration"},
    {"Ligature", "\xC3\x86ther Vial", "aether vial"},
    {"SharpS",
     "Stra\xC3\x9F"
     "e",
     "strasse"},
    {"Symbol", "Coast\xC2\xAE Service", "coast service"},
    {"FullWidth", "\xEF\xBC\xAC\xEF\xBC\xA9\xEF\xBC\xA7\xEF\xBC\xA8\xEF\xBC\xB4", "light"},
    {"Digits", "1996 World Champion", "1996 world champion"},
    // Ё is read as Е; Й stays a letter of its own, composed or not.
    {"CyrillicYoAndShortI", "\xD0\x81\xD0\xB6 \xD0\x99\xD0\xB5\xD1\x82\xD0\xB8",
     "\xD0\xB5\xD0\xB6 \xD0\xB9\xD0\xB5\xD1\x82\xD0\xB8"},
    {"DecomposedShortI", "\xD0\xB8\xCC\x86", "\xD0\xB9"},
    {"IllFormedBytesSeparate", "Bolt\xFFHelix", "bolt helix"},
    // A name of signs alone is its signs.
    {"SignsAlone", " _____   !! ", "_____ !!"},
    {"BlanksAlone", " \t ", ""},
};

class Key : public testing::TestWithParam<KeyCase> {};

TEST_P(Key, IsTheNormalForm) {
    // The key is turned back into UTF-8 so that it can be compared with the row's bytes.
    EXPECT_EQ(KeyToUtf8(NormalizeName(GetParam().In)), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, Key, testing::ValuesIn(KEY_CASES), testsupport::CaseName());

struct LayoutCase {
    const char* Name;
    std::string Typed;
    // nullopt means that no key reads differently on the other layout, which is not the same as an
    // empty text.
    std::optional<std::string> Meant;
};

// No row names a direction: it has to come from the typed text itself. The result is not
// normalized either, so "Urza's Saga" keeps its capitals and its apostrophe.
const LayoutCase LAYOUT_CASES[] = {
    {"RussianKeysForEnglish",
     "\xD0\xB4\xD1\x88\xD0\xBF\xD1\x80\xD0\xB5\xD1\x82\xD1\x88\xD1\x82"
     "\xD0\xBF \xD0\xB8\xD1\x89\xD0\xB4\xD0\xB5",
     "lightning bolt"},
    // "э" is the apostrophe's key, and capitals come out as capitals.
    {"RussianKeysWithAnApostrophe",
     "\xD0\x93\xD0\xBA\xD1\x8F\xD1\x84\xD1\x8D\xD1\x8B "
     "\xD0\xAB\xD1\x84\xD0\xBF\xD1\x84",
     "Urza's Saga"},
    {"EnglishKeysForRussian", "Elfh vjkybb",
     "\xD0\xA3\xD0\xB4\xD0\xB0\xD1\x80 \xD0\xBC\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD0\xB8"},
    // Б, Ё and Ж sit on the comma, the backquote and the semicolon.
    {"EnglishSignsForRussianLetters", "uhf,`;", "\xD0\xB3\xD1\x80\xD0\xB0\xD0\xB1\xD1\x91\xD0\xB6"},
    {"NothingToSwitch", "1996 - 2000!", std::nullopt},
};

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, ReadsTheOtherKeys) {
    // An empty optional equals only another empty one, so handing "1996 - 2000!" back unchanged
    // would fail its row.
    EXPECT_EQ(cardsinfo::index::SwitchKeyboardLayout(GetParam().Typed), GetParam().Meant);
}

INSTANTIATE_TEST_SUITE_P(All, Layout, testing::ValuesIn(LAYOUT_CASES), testsupport::CaseName());

struct DistanceCase {
    const char* Name;
    // One element per code point makes a swap of two Cyrillic letters a single edit; in UTF-8 each
    // of them takes two bytes.
    std::u32string A;
    std::u32string B;
    unsigned Limit;
    // The exact distance up to Limit, and Limit + 1 for anything greater: "ow" and "lightning"
    // differ by at least seven letters, yet with a limit of 1 the answer is 2.
    unsigned Want;
};

// Swapping two neighbouring letters costs 1, where two changes would cost 2. SwapAtTheStart has a
// limit of 1, and still expects 1 with no letter before the pair.
const DistanceCase DISTANCE_CASES[] = {
    {"Same", U"bolt", U"bolt", 2, 0},
    {"Deletion", U"bolt", U"blt", 2, 1},
    {"Insertion", U"bolt", U"boult", 2, 1},
    {"Change", U"bolt", U"boot", 2, 1},
    {"SwapIsOneEdit", U"counterspell", U"counterpsell", 2, 1},
    {"SwapAtTheStart", U"ab", U"ba", 1, 1},
    {"TwoEdits", U"austere command", U"austre comand", 2, 2},
    {"BeyondTheLimit", U"lightning", U"lightnxxx", 2, 3},
    {"LengthsTooFarApart", U"ow", U"lightning", 1, 2},
    {"Empty", U"", U"ab", 2, 2},
    {"NonAscii", U"удар", U"удра", 1, 1},
};

class Distance : public testing::TestWithParam<DistanceCase> {};

TEST_P(Distance, CountsEditsUpToTheLimit) {
    const auto& row = GetParam();
    EXPECT_EQ(cardsinfo::index::EditDistance(row.A, row.B, row.Limit), row.Want);
    // The distance must not depend on the order of the texts: a deletion one way is an insertion
    // the other, and the shorter text comes first in one call and second in the other.
    EXPECT_EQ(cardsinfo::index::EditDistance(row.B, row.A, row.Limit), row.Want);
}

INSTANTIATE_TEST_SUITE_P(All, Distance, testing::ValuesIn(DISTANCE_CASES), testsupport::CaseName());

}  // namespace
