// The kinds of value that settings are made of, beyond what the settings' own tests read
// through the table.
#include "config/values.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::PrintTo;

// What `kind` reads from `text`: `want`, or, for none, a refusal saying `why`.
template <class T>
void expectRead(const config::Kind<T>& kind, std::string_view text, const std::optional<T>& want,
                std::string_view why) {
    // The result converts to true when the text was read, and otherwise carries an error whose Why
    // is the message.
    const auto read = kind(text);
    if (want) {
        // A fatal assertion, because the next line dereferences the result. It leaves only this
        // helper, so a caller with further checks would still go on to them.
        ASSERT_TRUE(read) << read.error().Why;
        EXPECT_EQ(*read, *want);
    } else {
        ASSERT_FALSE(read);
        // Why is compared whole, so a kind that adds to or rewords its message fails here.
        EXPECT_EQ(read.error().Why, why);
    }
}

struct DurationCase {
    const char* Name;
    const char* Text;
    // Compared in seconds whatever the unit of the text: "2d" has to equal 48h, that is 172800 s.
    std::optional<std::chrono::seconds> Want;  // nothing: refused
};

// From 1 s to 2 days.
const DurationCase DURATION_CASES[] = {
    {"Seconds", "90s", 90s},
    {"Minutes", "30m", 30min},
    {"Hours", "12h", 12h},
    {"Days", "2d", 48h},
    {"Least", "1s", 1s},
    {"LeadingZeros", "007m", 7min},
    {"BelowTheLeast", "0s", std::nullopt},
    {"BeyondTheMost", "49h", std::nullopt},
    {"FarBeyondTheMost", "99999999999999999999d", std::nullopt},
    {"NoUnit", "12", std::nullopt},
    {"UnitAlone", "h", std::nullopt},
    {"Fraction", "1.5h", std::nullopt},
    {"Signed", "+1h", std::nullopt},
    {"UnitInCapitals", "1H", std::nullopt},
    {"OtherUnit", "1w", std::nullopt},
    {"TwoUnits", "1h30m", std::nullopt},
    {"Blank", "1 h", std::nullopt},
};

class Durations : public testing::TestWithParam<DurationCase> {};

TEST_P(Durations, Read) {
    // Both bounds are themselves accepted: "1s" and "2d" (48h) read, while "0s" and "49h" do not.
    // Text of the wrong form and values out of range get the same message, and a count too big for
    // 64 bits, such as 99999999999999999999, must be refused rather than wrap into the range.
    expectRead(config::Duration(1s, 48h, "is not a duration"), GetParam().Text, GetParam().Want,
               "is not a duration");
}

INSTANTIATE_TEST_SUITE_P(All, Durations, testing::ValuesIn(DURATION_CASES),
                         testsupport::CaseName());

struct ListCase {
    const char* Name;
    const char* Text;
    std::optional<std::vector<std::string>> Want;  // nothing: refused
};

// Order and repeats are kept, so "en,en" gives two items. One bad item refuses the whole list, and
// blanks are not trimmed: " ru" is not the word "ru".
const ListCase LIST_CASES[] = {
    {"One", "en", std::vector<std::string>{"en"}},
    {"Two", "ru,en", std::vector<std::string>{"ru", "en"}},
    {"Repeated", "en,en", std::vector<std::string>{"en", "en"}},
    {"ItemNotRead", "en,de", std::nullopt},
    {"TrailingComma", "en,", std::nullopt},
    {"LeadingComma", ",en", std::nullopt},
    {"EmptyItem", "en,,ru", std::nullopt},
    {"Blank", "en, ru", std::nullopt},
};

class Lists : public testing::TestWithParam<ListCase> {};

TEST_P(Lists, Read) {
    // The refusal expected is the list's own message, not the one OneOf would give for the item
    // that failed.
    const auto kind = config::ListOf(config::OneOf<std::string>({{"en", "en"}, {"ru", "ru"}}),
                                     "is not a list of en and ru");
    expectRead(kind, GetParam().Text, GetParam().Want, "is not a list of en and ru");
}

INSTANTIATE_TEST_SUITE_P(All, Lists, testing::ValuesIn(LIST_CASES), testsupport::CaseName());

// Two layers are at work: the outer result says whether the text was read, the optional inside
// whether there is a path. "off" is thus a successful read of nothing, not a refusal.
TEST(Values, OffOrAnAbsolutePath) {
    const auto kind = config::OrOff(config::AbsolutePath("is not an absolute path"));
    EXPECT_EQ(*kind("/var/lib/cardbot"), std::optional<std::string>("/var/lib/cardbot"));
    EXPECT_EQ(*kind("off"), std::nullopt);
    // "Off" is refused because the word must match in case. The message is the path kind's own
    // with ", nor off" added.
    for (const char* text : {"var/lib", "./cardbot", "Off"}) {
        const auto read = kind(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().Why, "is not an absolute path, nor off") << text;
    }
}

// The refusal is built from the words in the order given: commas between them, "or" before the
// last with no comma, and a single word alone.
TEST(Values, OneOfNamesItsWords) {
    EXPECT_EQ(config::OneOf<int>({{"one", 1}})("two").error().Why, "is not one");
    EXPECT_EQ(config::OneOf<int>({{"one", 1}, {"two", 2}})("three").error().Why,
              "is not one or two");
    EXPECT_EQ(config::OneOf<int>({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}})("e").error().Why,
              "is not a, b, c or d");
}

}  // namespace
