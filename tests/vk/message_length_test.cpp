/*
 * Checks how FitMessage shortens a text to the limit, counted in UTF-16 units and not in bytes.
 * Each row pairs an input with the whole expected result, so both a cut in the wrong place and a
 * changed character fail.
 */
#include "vk/message_length.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.hpp"

namespace {

using vk::FitMessage;
using vk::MAX_MESSAGE_CHARACTERS;

// These strings must stay above FIT_CASES: globals of one file are initialized in order, and the
// table is built from them.
const std::string CYRILLIC = "\xD0\x96";               // one character, two bytes
const std::string ASTRAL = "\xF0\x9F\x83\x8F";         // U+1F0CF, two UTF-16 units
const std::string LINE = std::string(99, 'x') + "\n";  // 100 characters

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct FitCase {
    const char* Name;
    std::string Text;
    std::string Want;
};
using testsupport::PrintTo;

// With a limit of 4,096, 40 lines take 4,000 and a 41st would not fit. A first line that is too
// long has no earlier line end to cut at, so it is cut between characters: 2,048 astral ones, at
// two units each.
const FitCase FIT_CASES[] = {
    {.Name = "ShortTextUnchanged", .Text = "a\nb", .Want = "a\nb"},
    {.Name = "ExactlyTheLimit",
     .Text = repeat(CYRILLIC, MAX_MESSAGE_CHARACTERS),
     .Want = repeat(CYRILLIC, MAX_MESSAGE_CHARACTERS)},
    // 50 lines of 100 characters: 5,000 characters; 40 whole lines fit.
    {.Name = "CutAtTheLastWholeLine", .Text = repeat(LINE, 50), .Want = repeat(LINE, 40)},
    {.Name = "LongFirstLineCutAtACharacter",
     .Text = repeat(CYRILLIC, 5000) + "\nnext\n",
     .Want = repeat(CYRILLIC, MAX_MESSAGE_CHARACTERS)},
    {.Name = "AstralCharactersCountTwice",
     .Text = repeat(ASTRAL, 3000),
     .Want = repeat(ASTRAL, MAX_MESSAGE_CHARACTERS / 2)},
    {.Name = "LineEndingJustAtTheLimitIsKept",
     .Text = std::string(MAX_MESSAGE_CHARACTERS - 1, 'y') + "\nz",
     .Want = std::string(MAX_MESSAGE_CHARACTERS - 1, 'y') + "\n"},
};

class Fit : public testing::TestWithParam<FitCase> {};

TEST_P(Fit, Cuts) { EXPECT_EQ(FitMessage(GetParam().Text), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, Fit, testing::ValuesIn(FIT_CASES), testsupport::CaseName());

}  // namespace
