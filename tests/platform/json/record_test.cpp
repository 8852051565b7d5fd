// The reader's grammar and decoding rules, on a record with a member of every kind of target.
// Which keys of the callback's event fill which fields is tested in tests/vk/decode_test.cpp;
// the card document and the price list beside their decoders.
#include "platform/json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/named_case.hpp"
#include "support/read_file.hpp"

namespace {

using namespace std::string_literals;
using platform::json::Decode;
using platform::json::DecodeFirstValue;
using platform::json::Member;
using platform::json::Outcome;
using platform::json::Rules;
using platform::json::Target;
using testsupport::PrintTo;

// Constructors rather than an aggregate: g++ 12 at -O3 otherwise warns that the strings of the
// tables below may be used uninitialized (-Wmaybe-uninitialized, wrongly, on the path that would
// destroy the rows built so far if one threw).
struct Item {
    Item() = default;
    Item(std::string string, std::int64_t number) : String(std::move(string)), Number(number) {}
    std::string String{};
    std::int64_t Number = 0;
    bool operator==(const Item&) const = default;
};

// {"string": text, "number": int64, "real": double, "flag": bool,
//  "object": {"string", "number"}, "list": [{"string", "number"}, ...]}
struct Fields {
    // The initialisers here let a row name just the fields it expects to be filled. For {.Number =
    // 1} the comparison also demands that the other five kept their defaults, which is how a row
    // shows that a value was skipped.
    std::string String{};
    std::int64_t Number = 0;
    double Real = 0;
    bool Flag = false;
    Item Object{};
    std::vector<Item> List{};
    bool operator==(const Fields&) const = default;
};

// GoogleTest finds this overload by the namespace of Fields and calls it when a comparison fails.
// Texts go through PrintToString, which quotes them and shows control bytes as escapes. The real
// is written with the stream's default six digits, so 1.2345678901234568e+23 appears as
// 1.23457e+23.
void PrintTo(const Fields& f, std::ostream* os) {
    *os << "{string=" << testing::PrintToString(f.String) << " number=" << f.Number
        << " real=" << f.Real << " flag=" << f.Flag << " object={"
        << testing::PrintToString(f.Object.String) << ", " << f.Object.Number << "} list=[";
    for (const Item& item : f.List) {
        *os << "{" << testing::PrintToString(item.String) << ", " << item.Number << "}";
    }
    *os << "]}";
}

// Carries the verdict and the filled fields together, because a text can be well-formed, fail to
// fit, and still have filled some of its fields.
struct Decoded {
    Outcome Result;
    Fields Got;
};

// Decodes text into a fresh Fields through tables that tie each key to a place in d.Got. Decode
// writes through those targets, so the tables, the fields and the scratch element all have to live
// until it returns; as locals of this function they do. After that only the values in d matter,
// and returning it is harmless to them.
Decoded decode(std::string_view text, const Rules& rules) {
    Decoded d;
    Fields& f = d.Got;
    const Member object[] = {{"string", Target::Text(f.Object.String)},
                             {"number", Target::Int64(f.Object.Number)}};
    // The item table points at this single record, so list elements are read through it one after
    // another and then stored in f.List. The reader has to blank it in between: for
    // [{"string":"a","number":1},{"number":2}] the second stored element must be {"", 2}, and a
    // leftover text would make it {"a", 2}.
    Item element;
    const Member item[] = {{"string", Target::Text(element.String)},
                           {"number", Target::Int64(element.Number)}};
    const Member fields[] = {
        {"string", Target::Text(f.String)}, {"number", Target::Int64(f.Number)},
        {"real", Target::Double(f.Real)},   {"flag", Target::Bool(f.Flag)},
        {"object", Target::Record(object)}, {"list", Target::Records(f.List, element, item)},
    };
    d.Result = Decode(text, Target::Record(fields), rules);
    return d;
}

// nested(2) gives {"deep":[[]],"string":"t"}. The member after the brackets shows that the reader
// found its way out of the nest and went on filling. The object itself counts as one more open
// container, so the row with 500'000 brackets needs the default rules to admit 500'001. A reader
// that called itself once per bracket could run out of stack on such a text.
std::string nested(std::size_t depth) {
    return R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"string":"t"})";
}

// Rows that leave out With get these same defaults from its own initialiser.
constexpr Rules CALLBACK{};  // the defaults: the first value, keys folded, strings mended
// Each of the constants from here on changes one rule and leaves the rest at their defaults. Rows
// with EXACT_KEYS, for instance, still ignore text after the first value.
constexpr Rules EXACT_KEYS{.ExactKeys = true};
constexpr Rules WHOLE_TEXT{.WholeText = true};
constexpr Rules STRICT_UTF8{.StrictUtf8 = true};
// With a bound of 3, {"list":[{"string":"a"}],"x":[[]]} passes: object, array and object make
// three, and so do object, array and array, since the list is closed before "x" opens.
// {"x":[[[]]]} has four open at its innermost point and is refused as malformed, not merely as
// unfitting.
constexpr Rules DEPTH_3{.MaxDepth = 3};

struct ReadCase {
    const char* Name;
    // An owning string, because several bodies are built at run time, such as the megabyte of
    // brackets and those from nested(). A view of such a temporary would dangle once the table was
    // initialised.
    std::string Body;
    // The two verdicts are separate. WellFormed is about the text: its grammar and the limits set
    // by the rules. Fitting is about the values: it turns false when one has the wrong type or is
    // out of range for its target, while the rest are still filled. {"string":5,"number":1} is
    // well-formed, does not fit, and leaves Number at 1. In this table a text that is not
    // well-formed is expected not to fit either.
    bool WellFormed;
    bool Fitting;
    Fields Want{};  // compared only when well-formed
    Rules With{};
};

// Some rows need a second look. In ListOtherElementsLeftOut the array has eight elements and three
// survive: the two with a "string" and the {}, which is an object and so gives a default Item. In
// InvalidUtf8BytesEachReplaced the bad bytes are FF, then E2 82, then C0 80, giving one, two and
// two replacement characters. Its literals are split before b and c because those letters would
// otherwise be read as further hex digits. RealJustBeyondMax ends in 159 where the largest double
// ends in 157, and it rounds past that maximum.
const ReadCase READ_CASES[] = {
    // Not well-formed.
    {"Blank", " \t\r\n", false, false},
    {"UnclosedObject", R"({"string":"a")", false, false},
    {"CutInAString", R"({"string":"ab)", false, false},
    {"Comment", R"({"string":"a"/* c */})", false, false},
    {"RawLineFeedInString", "{\"string\":\"a\nb\"}", false, false},
    {"TrailingComma", R"({"string":"a",})", false, false},
    {"TrailingCommaInArray", R"({"x":[1,],"string":"a"})", false, false},
    {"SingleQuotes", R"({'string':'a'})", false, false},
    {"BareWord", R"({"string":nul})", false, false},
    {"MegabyteOfBracketsNeverClosed", std::string(1u << 20, '['), false, false},
    // Only the first value is read.
    {"TextAfterTheValue", R"({"string":"a"} and then {)", true, true, {.String = "a"}},
    {"SecondValue", R"({"string":"a"}{"string":"b"})", true, true, {.String = "a"}},
    {"WhiteSpaceFirst", " \n{\"string\":\"a\"}", true, true, {.String = "a"}},
    // Top level.
    {"Null", "null", true, true},
    {"Array", R"([{"string":"a"}])", true, false},
    {"String", R"("string")", true, false},
    {"Number", "5", true, false},
    {"EmptyObject", "{}", true, true},
    // Null fills nothing, also over an earlier value.
    {"NullMembers",
     R"({"string":null,"number":null,"real":null,"flag":null,"object":null,"list":null})", true,
     true},
    {"NullAfterAValue", R"({"string":"a","string":null})", true, true, {.String = "a"}},
    // Repeated keys: the later wins; a repeated object merges.
    {"LaterKeyWins", R"({"string":"a","string":"b"})", true, true, {.String = "b"}},
    {"ObjectsMerge",
     R"({"object":{"string":"t","number":1},"object":{"number":5}})",
     true,
     true,
     {.Object = {"t", 5}}},
    // Letter case of keys.
    {"FoldedKeyIsTheSameMember", R"({"string":"a","String":"b"})", true, true, {.String = "b"}},
    {"LongSFoldsToS", R"({"\u017Ftring":"a"})", true, true, {.String = "a"}},
    {"RawLongSFoldsToS",
     "{\"\xC5\xBF"
     "TRING\":\"b\"}",
     true,
     true,
     {.String = "b"}},
    {"OtherNonAsciiDoesNotFold", R"({"str\u0131ng":"a","object":{"numb\u00e9r":1}})", true, true},
    {"EscapedKey", R"({"\u0073tring":"a"})", true, true, {.String = "a"}},
    {"NearMissKeysSkipped", R"({"strings":"a","strin":"b","string ":"c","numbers":1})", true, true},
    // Other keys, at any depth, with values of any kind.
    {"OtherKeysSkipped",
     R"({"x":{"string":"no","object":{"string":"no"}},"object":{"inner":{"string":"deep"},)"
     R"("string":"top","number":3},"string":"t","other":[{"string":"no"},[1,{"a":null}],true]})",
     true,
     true,
     {.String = "t", .Object = {"top", 3}}},
    {"DeepNestingUnderAnOtherKey", nested(100'000), true, true, {.String = "t"}},
    {"HalfAMegabyteOfNesting", nested(500'000), true, true, {.String = "t"}},
    // A value of the wrong type leaves its field as it was, and the rest is still filled.
    {"WrongTypeKeepsEarlierValue", R"({"string":"a","string":1})", true, false, {.String = "a"}},
    {"TextGetsNumber", R"({"string":5,"number":1})", true, false, {.Number = 1}},
    {"TextGetsBool", R"({"string":true,"number":1})", true, false, {.Number = 1}},
    {"ObjectGetsArray",
     R"({"object":[{"string":"no"}],"string":"t"})",
     true,
     false,
     {.String = "t"}},
    {"ObjectGetsText", R"({"object":"text","string":"t"})", true, false, {.String = "t"}},
    // Int64: an integer in the signed 64-bit range, without fraction or exponent.
    {"IntegerText", R"({"number":"123","string":"t"})", true, false, {.String = "t"}},
    {"IntegerFraction", R"({"number":123.0,"string":"t"})", true, false, {.String = "t"}},
    {"IntegerExponent", R"({"number":1e2,"string":"t"})", true, false, {.String = "t"}},
    {"IntegerBool", R"({"number":true,"string":"t"})", true, false, {.String = "t"}},
    {"IntegerMax",
     R"({"number":9223372036854775807})",
     true,
     true,
     {.Number = 9223372036854775807}},
    {"IntegerMin", R"({"number":-9223372036854775808})", true, true, {.Number = INT64_MIN}},
    {"IntegerAboveRange",
     R"({"number":9223372036854775808,"string":"t"})",
     true,
     false,
     {.String = "t"}},
    {"IntegerBelowRange",
     R"({"number":-9223372036854775809,"string":"t"})",
     true,
     false,
     {.String = "t"}},
    {"IntegerHuge",
     R"({"number":123456789012345678901234567890,"string":"t"})",
     true,
     false,
     {.String = "t"}},
    {"IntegerNegativeZero", R"({"number":-0})", true, true},
    // Number syntax. The grammar bounds no exponent: a huge one is well-formed.
    {"HugeExponentElsewhere",
     R"({"x":1e999999999999,"y":-0.5E-400,"string":"t"})",
     true,
     true,
     {.String = "t"}},
    {"IntegerHugeExponent", R"({"number":1e400,"string":"t"})", true, false, {.String = "t"}},
    {"NumberWithoutDigits", R"({"x":-,"string":"t"})", false, false},
    {"FractionWithoutDigits", R"({"x":1.,"string":"t"})", false, false},
    {"ExponentWithoutDigits", R"({"x":1e+,"string":"t"})", false, false},
    {"LeadingZero", R"({"x":01,"string":"t"})", false, false},
    {"LeadingPlus", R"({"x":+1,"string":"t"})", false, false},
    // Double: the nearest double to the number, whatever its form.
    {"RealFraction", R"({"real":0.1})", true, true, {.Real = 0.1}},
    {"RealInteger", R"({"real":20})", true, true, {.Real = 20}},
    {"RealExponent", R"({"real":-2.5E-3})", true, true, {.Real = -0.0025}},
    {"RealIntegerBeyondInt64",
     R"({"real":123456789012345678901234})",
     true,
     true,
     {.Real = 1.2345678901234568e+23}},
    {"RealSmallest",
     R"({"real":5e-324})",
     true,
     true,
     {.Real = std::numeric_limits<double>::denorm_min()}},
    {"RealUnderflowsToZero", R"({"real":1e-400})", true, true, {.Real = 0}},
    {"RealBeyondDouble", R"({"real":1e400,"string":"t"})", true, false, {.String = "t"}},
    {"RealJustBeyondMax", R"({"real":1.7976931348623159e308})", true, false},
    {"RealText", R"({"real":"1.5"})", true, false},
    // Bool.
    {"FlagTrue", R"({"flag":true})", true, true, {.Flag = true}},
    {"FlagLaterFalse", R"({"flag":true,"flag":false})", true, true, {.Flag = false}},
    {"FlagNumber", R"({"flag":1})", true, false},
    {"FlagText", R"({"flag":"true"})", true, false},
    // A list of records: each element from scratch, in order; the later array replaces.
    {"ListElementsInOrder",
     R"({"list":[{"string":"a","number":1},{"number":2}]})",
     true,
     true,
     {.List = {{"a", 1}, {"", 2}}}},
    {"ListEmpty", R"({"list":[]})", true, true},
    {"ListElementsMergeWithinThemselves",
     R"({"list":[{"string":"a","number":1,"String":"b"}]})",
     true,
     true,
     {.List = {{"b", 1}}}},
    {"ListLaterArrayReplaces",
     R"({"list":[{"string":"a"}],"list":[{"string":"b"}]})",
     true,
     true,
     {.List = {{"b", 0}}}},
    {"ListNullKeepsEarlier",
     R"({"list":[{"string":"a"}],"list":null})",
     true,
     true,
     {.List = {{"a", 0}}}},
    {"ListOtherElementsLeftOut",
     R"({"list":[{"string":"a"},1,null,"x",true,[{"string":"n"}],{},{"string":"b"}]})",
     true,
     false,
     {.List = {{"a", 0}, {"", 0}, {"b", 0}}}},
    {"ListGetsObject", R"({"list":{"string":"a"},"string":"t"})", true, false, {.String = "t"}},
    {"ListUnknownMembersInElements",
     R"({"list":[{"x":[{"string":"no"}],"string":"a"}]})",
     true,
     true,
     {.List = {{"a", 0}}}},
    {"ListWrongTypeInElement",
     R"({"list":[{"string":1,"number":2}]})",
     true,
     false,
     {.List = {{"", 2}}}},
    {"ListCut", R"({"list":[{"string":"a"})", false, false},
    // Strings.
    {"Escapes",
     R"({"string":"q\"b\\s\/n\n\t\u00e9\ud83d\ude00"})",
     true,
     true,
     {.String = "q\"b\\s/n\n\t\xC3\xA9\xF0\x9F\x98\x80"}},
    {"EscapedNul", R"({"string":"a\u0000b"})", true, true, {.String = "a\0b"s}},
    {"BadEscape", R"({"string":"a\x"})", false, false},
    {"ShortUnicodeEscape", R"({"string":"\u12"})", false, false},
    {"InvalidUtf8BytesEachReplaced",
     "{\"string\":\"a\xFF"
     "b\xE2\x82"
     "c\xC0\x80\"}",
     true,
     true,
     {.String = "a\xEF\xBF\xBD"
                "b\xEF\xBF\xBD\xEF\xBF\xBD"
                "c\xEF\xBF\xBD\xEF\xBF\xBD"}},
    {"EncodedSurrogateReplaced",
     "{\"string\":\"\xED\xA0\x80\"}",
     true,
     true,
     {.String = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
    {"ValidMultibyteKept",
     "{\"string\":\"\xD0\x9A\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
     true,
     true,
     {.String = "\xD0\x9A\xE2\x82\xAC\xF0\x9F\x98\x80"}},
    {"LoneHighSurrogate", R"({"string":"\ud800x"})", true, true, {.String = "\xEF\xBF\xBDx"}},
    {"LoneLowSurrogate", R"({"string":"\uDC00"})", true, true, {.String = "\xEF\xBF\xBD"}},
    {"HighBeforePair",
     R"({"string":"\ud800\ud83d\ude00"})",
     true,
     true,
     {.String = "\xEF\xBF\xBD\xF0\x9F\x98\x80"}},
    {"HighThenOtherEscape", R"({"string":"\ud800\n"})", true, true, {.String = "\xEF\xBF\xBD\n"}},
    {"EscapedBackslashBeforeU", R"({"string":"\\ud800"})", true, true, {.String = "\\ud800"}},
    {"SurrogateInUnknownKey", R"({"x\udfff":1,"string":"t"})", true, true, {.String = "t"}},

    // ExactKeys: the same bytes only; escapes are still decoded first.
    {"ExactLetterCase",
     R"({"String":"a","STRING":"b","\u017Ftring":"c"})",
     true,
     true,
     {},
     EXACT_KEYS},
    {"ExactSameBytes",
     R"({"\u0073tring":"a","object":{"Number":1,"number":2}})",
     true,
     true,
     {.String = "a", .Object = {"", 2}},
     EXACT_KEYS},
    {"ExactInListElements",
     R"({"list":[{"String":"a","string":"b"}]})",
     true,
     true,
     {.List = {{"b", 0}}},
     EXACT_KEYS},
    // WholeText: white space alone after the value.
    {"WholeWhiteSpaceAfter", "{\"string\":\"a\"} \n\t\r", true, true, {.String = "a"}, WHOLE_TEXT},
    {"WholeTextAfter", R"({"string":"a"} x)", false, false, {}, WHOLE_TEXT},
    {"WholeSecondValue", R"({"string":"a"}{})", false, false, {}, WHOLE_TEXT},
    {"WholeScalarThenMore", "null null", false, false, {}, WHOLE_TEXT},
    {"WholeNul", "{}\0"s, false, false, {}, WHOLE_TEXT},
    // StrictUtf8: any string with a byte outside UTF-8, or an unpaired surrogate escape, is a
    // malformed text, wherever it stands.
    {"StrictValue", "{\"string\":\"a\xFF\"}", false, false, {}, STRICT_UTF8},
    {"StrictCutSequence", "{\"string\":\"\xE2\x82\"}", false, false, {}, STRICT_UTF8},
    {"StrictEncodedSurrogate", "{\"string\":\"\xED\xA0\x80\"}", false, false, {}, STRICT_UTF8},
    {"StrictKey", "{\"str\xFFing\":1}", false, false, {}, STRICT_UTF8},
    {"StrictEscapedKey", "{\"\\u0073\xC0\x80\":1}", false, false, {}, STRICT_UTF8},
    {"StrictSkippedValue",
     "{\"x\":{\"y\":[\"\xF0\x9F\x98\"]},\"string\":\"a\"}",
     false,
     false,
     {},
     STRICT_UTF8},
    {"StrictLoneHigh", R"({"x":"\ud800x"})", false, false, {}, STRICT_UTF8},
    {"StrictLoneLow", R"({"x":"\uDC00"})", false, false, {}, STRICT_UTF8},
    {"StrictHighThenHigh", R"({"x":"\ud800\ud800"})", false, false, {}, STRICT_UTF8},
    {"StrictHighThenOtherEscape", R"({"x":"\ud800\n"})", false, false, {}, STRICT_UTF8},
    {"StrictSurrogateInKey", R"({"x\udfff":1})", false, false, {}, STRICT_UTF8},
    {"StrictValidKept",
     "{\"string\":\"\xD0\x9A\\ud83d\\ude00\\uFFFD\xF0\x9F\x98\x80\"}",
     true,
     true,
     {.String = "\xD0\x9A\xF0\x9F\x98\x80\xEF\xBF\xBD\xF0\x9F\x98\x80"},
     STRICT_UTF8},
    // MaxDepth counts the containers open at once, whether filled or skipped.
    {"DepthAtTheBound",
     R"({"list":[{"string":"a"}],"x":[[]]})",
     true,
     true,
     {.List = {{"a", 0}}},
     DEPTH_3},
    {"DepthPastTheBound", R"({"list":[{"x":[]}]})", false, false, {}, DEPTH_3},
    {"DepthPastTheBoundSkipped", R"({"x":[[[]]]})", false, false, {}, DEPTH_3},
};

class Read : public testing::TestWithParam<ReadCase> {};

// Runs one row through decode with the rules the row carries and checks both verdicts before the
// fields, so a wrong verdict is reported even when the fields agree.
TEST_P(Read, Fills) {
    const ReadCase& rc = GetParam();
    const Decoded d = decode(rc.Body, rc.With);
    EXPECT_EQ(d.Result.WellFormed, rc.WellFormed);
    EXPECT_EQ(d.Result.Fitting, rc.Fitting);
    // For a malformed text the rows leave open which fields were filled before the error was met,
    // so a caller cannot count on finding them untouched.
    if (rc.WellFormed) {
        EXPECT_EQ(d.Got, rc.Want);
    }
}

INSTANTIATE_TEST_SUITE_P(All, Read, testing::ValuesIn(READ_CASES), testsupport::CaseName());

// The sign of a zero is kept, which == cannot show.
TEST(DecodeDouble, NegativeZeroKeepsItsSign) {
    // The table above cannot hold this case: a row with .Real = -0.0 would also pass if the reader
    // gave plain 0.
    const Decoded d = decode(R"({"real":-0.0})", CALLBACK);
    EXPECT_TRUE(d.Result.Fitting);
    EXPECT_TRUE(std::signbit(d.Got.Real));
}

// U+212A KELVIN SIGN folds to "k", like U+017F to "s".
TEST(DecodeFirstValue, KelvinSignFoldsToK) {
    std::string kind;
    std::int64_t keys = 0;
    const Member members[] = {{"kind", Target::Text(kind)}, {"keys", Target::Int64(keys)}};
    const auto outcome =
        DecodeFirstValue("{\"\xE2\x84\xAAind\":\"a\",\"\\u212Aeys\":2}", Target::Record(members));
    EXPECT_TRUE(outcome.WellFormed);
    EXPECT_TRUE(outcome.Fitting);
    EXPECT_EQ(kind, "a");
    EXPECT_EQ(keys, 2);
}

// An exact match is preferred over a folded one when members differ only in letter case.
TEST(DecodeFirstValue, ExactKeyBeforeFoldedKey) {
    std::string lower;
    std::string upper;
    // The order of the table matters. "Name" has an exact match and goes to upper, although "name"
    // stands first and would match it folded. "name" then sets lower to "l". "NAME" matches
    // neither exactly, so it falls to the first entry and replaces "l" with "f". Swapping the two
    // entries would send "f" to upper instead.
    const Member members[] = {{"name", Target::Text(lower)}, {"Name", Target::Text(upper)}};
    const auto outcome =
        DecodeFirstValue(R"({"Name":"U","name":"l","NAME":"f"})", Target::Record(members));
    EXPECT_TRUE(outcome.Fitting);
    EXPECT_EQ(upper, "U");
    EXPECT_EQ(lower, "f");  // "NAME" folds to the first member that matches
}

// A scalar target at the top level.
TEST(DecodeFirstValue, ScalarRoot) {
    std::int64_t n = 0;
    // The default rules skip the leading space and stop after the first value, so "tail" does no
    // harm; under WHOLE_TEXT the same text would be malformed.
    EXPECT_TRUE(DecodeFirstValue(" 42 tail", Target::Int64(n)).Fitting);
    EXPECT_EQ(n, 42);
    EXPECT_FALSE(DecodeFirstValue("{}", Target::Int64(n)).Fitting);
    // n still holds the 42 of the first call, which shows that a value of the wrong type leaves
    // its target alone. The two calls share n on purpose and have to run in this order.
    EXPECT_EQ(n, 42);
}

// A list that may be absent: null leaves it absent, an array makes it present even when empty,
// and a list met again is emptied first.
TEST(DecodeOptionalList, AbsentUntilAnArray) {
    struct ListCase {
        std::string_view Body;
        // The optional keeps apart two answers that a plain vector would blur: no list at all, and
        // a list with nothing in it.
        std::optional<std::vector<Item>> Want;
        bool Fitting;
    };
    // The last two rows differ in what went wrong. An object in place of the array does not fit
    // and leaves the list absent. [1] is an array, so the list becomes present, but its one
    // element is no record and is left out, which gives an empty list and a false Fitting.
    const ListCase cases[] = {
        {"null", std::nullopt, true},
        {"[]", std::vector<Item>{}, true},
        {R"([{"string":"a"},{"number":2}])", std::vector<Item>{{"a", 0}, {"", 2}}, true},
        {R"({"string":"a"})", std::nullopt, false},
        {"[1]", std::vector<Item>{}, false},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each body starts from an absent list. Otherwise a list
        // made present by one row would still be there for the next.
        std::optional<std::vector<Item>> list;
        Item element;
        const Member item[] = {{"string", Target::Text(element.String)},
                               {"number", Target::Int64(element.Number)}};
        const auto outcome = Decode(c.Body, Target::Records(list, element, item), WHOLE_TEXT);
        EXPECT_TRUE(outcome.WellFormed) << c.Body;
        EXPECT_EQ(outcome.Fitting, c.Fitting) << c.Body;
        EXPECT_EQ(list, c.Want) << c.Body;
    }
    // Here the list starts out present with one element. A reader that appended would end with
    // two, so the single {"new", 0} expected below shows that the old content was dropped.
    std::optional<std::vector<Item>> list = std::vector<Item>{{"old", 1}};
    Item element;
    const Member item[] = {{"string", Target::Text(element.String)}};
    EXPECT_TRUE(
        Decode(R"([{"string":"new"}])", Target::Records(list, element, item), CALLBACK).Fitting);
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // it would split the macro's arguments at the comma in {"new", 0}.
    EXPECT_EQ(list, (std::vector<Item>{{"new", 0}}));
}

// A record that only an object fills, beside a plain member: any other value is skipped as an
// unknown member would be (Fitting stays), an object fills it by the usual rules and is noted
// as present, "{}" too. The callback's "message" member is one such (tests/vk/decode_test.cpp).
struct IfObjectCase {
    const char* Name;
    std::string_view Body;
    bool Fitting;
    // Whether the flag given to RecordIfObject ends up set. It is what tells {"maybe":{}} from
    // {"maybe":null}, since both fit and both leave the record at its defaults.
    bool Present;
    Item Want{};
    std::string String{};
    // Last and true by default, so that only the malformed row has to spell it out.
    bool WellFormed = true;
};

// ObjectThenText shows that a later value of another kind undoes nothing: the flag stays set, the
// text "a" stays, and the result still fits. WrongTypeInside shows that leniency stops at the
// braces: once inside an object, a number for a text clears Fitting as usual, while "number" is
// still filled. MalformedInsideAnArray shows that a skipped value is still parsed, so its trailing
// comma spoils the whole text.
const IfObjectCase IF_OBJECT_CASES[] = {
    {"Object", R"({"maybe":{"string":"a","number":2},"string":"s"})", true, true, {"a", 2}, "s"},
    {"EmptyObject", R"({"maybe":{},"string":"s"})", true, true, {}, "s"},
    {"KeysFoldedUnknownSkipped", R"({"MAYBE":{"Number":3,"x":[{}]}})", true, true, {"", 3}},
    {"Text", R"({"maybe":"a","string":"s"})", true, false, {}, "s"},
    {"Number", R"({"maybe":-1.5e3})", true, false},
    {"Bool", R"({"maybe":false})", true, false},
    {"Null", R"({"maybe":null})", true, false},
    {"ArrayOfObjects", R"({"maybe":[{"string":"no"}],"string":"s"})", true, false, {}, "s"},
    {"ObjectThenText", R"({"maybe":{"string":"a"},"maybe":"b"})", true, true, {"a", 0}},
    {"WrongTypeInside", R"({"maybe":{"string":1,"number":2}})", false, true, {"", 2}},
    {"MalformedInsideAnArray", R"({"maybe":[1,}],"string":"s"})", false, false, {}, "", false},
};

class IfObject : public testing::TestWithParam<IfObjectCase> {};

TEST_P(IfObject, FillsOnlyFromAnObject) {
    const IfObjectCase& row = GetParam();
    Item got;
    std::string string;
    // Starts false, so a true found after decoding was set by the reader.
    bool present = false;
    const Member maybe[] = {{"string", Target::Text(got.String)},
                            {"number", Target::Int64(got.Number)}};
    // The inner table fills got and the outer one adds the flag. The plain "string" member beside
    // it proves that reading goes on after a skipped "maybe".
    const Member members[] = {{"maybe", Target::RecordIfObject(maybe, &present)},
                              {"string", Target::Text(string)}};
    const Outcome outcome = DecodeFirstValue(row.Body, Target::Record(members));
    EXPECT_EQ(outcome.WellFormed, row.WellFormed);
    EXPECT_EQ(outcome.Fitting, row.Fitting);
    // A malformed text settles neither the flag nor the fields, so they are not compared.
    if (!row.WellFormed) return;
    EXPECT_EQ(present, row.Present);
    EXPECT_EQ(got, row.Want);
    EXPECT_EQ(string, row.String);
}

INSTANTIATE_TEST_SUITE_P(All, IfObject, testing::ValuesIn(IF_OBJECT_CASES),
                         testsupport::CaseName());

// At the top level it tells an object from any other answer, which then fills nothing.
TEST(DecodeRecordIfObject, AtTheTopLevel) {
    // Fitting stays true for these answers, whereas a plain Record target at the top level refuses
    // an array, a text or a number. A caller that needs an object must therefore look at the flag;
    // Fitting alone does not tell it that nothing was filled.
    for (const std::string_view body : {"[{\"string\":\"a\"}]", "\"a\"", "7", "null"}) {
        std::string string;
        bool present = false;
        const Member members[] = {{"string", Target::Text(string)}};
        const Outcome outcome = Decode(body, Target::RecordIfObject(members, &present), WHOLE_TEXT);
        EXPECT_TRUE(outcome.Fitting) << body;
        EXPECT_FALSE(present) << body;
        EXPECT_EQ(string, "") << body;
    }
    std::string string;
    const Member members[] = {{"string", Target::Text(string)}};
    EXPECT_TRUE(DecodeFirstValue(R"({"string":"a"})", Target::RecordIfObject(members)).Fitting);
    EXPECT_EQ(string, "a");  // no flag asked for
}

// Values kept as their text, for handing on to another table: the bytes exactly as they stand
// (escapes, white space inside, bytes that are not UTF-8), never what is inside them, whose keys
// fill nothing even where they are named like a member outside; the members after them are
// still read. A list of such texts takes any element, one text each, without the white space
// and commas between them.
struct RawCase {
    const char* Name;
    std::string Body;
    bool WellFormed = true;
    bool Fitting = true;
    std::string Raw{};
    std::string String{};
    std::vector<std::string> Raws{"old"};  // what the list held before
    Rules With{};
};

const RawCase RAW_CASES[] = {
    {.Name = "StringWithEscapes",
     .Body = R"({"raw":"a\u0041\\\"","string":"s"})",
     .Raw = R"("a\u0041\\\"")",
     .String = "s"},
    {.Name = "Number",
     .Body = "{\"raw\": -1.5e3 ,\"string\":\"s\"}",
     .Raw = "-1.5e3",
     .String = "s"},
    {.Name = "NullIsKept", .Body = R"({"raw":null})", .Raw = "null"},
    {.Name = "EmptyObject", .Body = R"({"raw":{}})", .Raw = "{}"},
    {.Name = "EmptyArray", .Body = R"({"raw":[ ]})", .Raw = "[ ]"},
    {.Name = "InnerKeysFillNothing",
     .Body = R"({"raw":{"string":"inner","x":[1,{"y":"}"}]},"string":"outer"})",
     .Raw = R"({"string":"inner","x":[1,{"y":"}"}]})",
     .String = "outer"},
    {.Name = "BytesNotMended", .Body = "{\"raw\":\"\xFF\"}", .Raw = "\"\xFF\""},
    {.Name = "BytesRefusedWhenStrict",
     .Body = "{\"raw\":\"\xFF\"}",
     .WellFormed = false,
     .Fitting = false,
     .With = STRICT_UTF8},
    {.Name = "MalformedInside",
     .Body = R"({"raw":{"a":[1,]}})",
     .WellFormed = false,
     .Fitting = false},
    {.Name = "LaterWins", .Body = R"({"raw":1,"raw":[2]})", .Raw = "[2]"},
    {.Name = "ListOfAnyElements",
     .Body = "{\"raws\":[ {\"type\":\"a\"} ,1,\n\"x\",null,[2,[]],{}]}",
     .Raws = {R"({"type":"a"})", "1", R"("x")", "null", "[2,[]]", "{}"}},
    {.Name = "EmptyList", .Body = R"({"raws":[],"string":"s"})", .String = "s", .Raws = {}},
    {.Name = "ListMetTwiceHoldsTheLater", .Body = R"({"raws":[1,2],"raws":[3]})", .Raws = {"3"}},
    {.Name = "ListOfAnObject",
     .Body = R"({"raws":{"a":1},"string":"s"})",
     .Fitting = false,
     .String = "s"},
    {.Name = "ListOfAText", .Body = R"({"raws":"[1]"})", .Fitting = false},
};

class Raw : public testing::TestWithParam<RawCase> {};

TEST_P(Raw, KeepsTheText) {
    const RawCase& row = GetParam();
    std::string raw;
    std::vector<std::string> raws{"old"};
    std::string string;
    const Member members[] = {{"raw", Target::RawText(raw)},
                              {"raws", Target::RawTexts(raws)},
                              {"string", Target::Text(string)}};
    const Outcome outcome = Decode(row.Body, Target::Record(members), row.With);
    EXPECT_EQ(outcome.WellFormed, row.WellFormed);
    EXPECT_EQ(outcome.Fitting, row.Fitting);
    if (!row.WellFormed) return;
    EXPECT_EQ(raw, row.Raw);
    EXPECT_EQ(raws, row.Raws);
    EXPECT_EQ(string, row.String);
}

INSTANTIATE_TEST_SUITE_P(All, Raw, testing::ValuesIn(RAW_CASES), testsupport::CaseName());

// At the top level: the first value, without the white space around it or what follows.
TEST(DecodeRawText, AtTheTopLevel) {
    std::string raw;
    EXPECT_TRUE(DecodeFirstValue(" \n{\"a\": [1, 2]}\t{\"b\":2}", Target::RawText(raw)).Fitting);
    EXPECT_EQ(raw, R"({"a": [1, 2]})");
    EXPECT_TRUE(DecodeFirstValue("7 ", Target::RawText(raw)).Fitting);
    EXPECT_EQ(raw, "7");
}

// A list of Scryfall card documents in the "list" object that its search answers with: a list
// of records with records inside, strings that may be null, read with exact keys over the whole
// text. Each card is a real document with dozens of members the table skips.
struct Prices {
    // Prices are kept as the text the document gives, such as "0.04". A null or an absent member
    // leaves the empty string.
    std::string Usd;
    std::string UsdFoil;
    std::string UsdEtched;
};
struct ListedCard {
    std::string Name;
    std::string SetName;
    std::string ScryfallUri;
    Prices Price;
    std::string Tcgplayer;
};

TEST(DecodeCardList, NestedRecordsInAList) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures";
    const char* files[] = {"adventure_rimrock_knight_eld_137.json",
                           "meld_graf_rats_emn_91a_2018.json",  // no "prices" at all
                           "meld_result_brisela_voice_of_nightmares_2019.json",
                           "split_dusk_dawn_c19_63.json"};
    // The list is put together as text around the card files, so the cards reach the reader byte
    // for byte as they are stored.
    std::string body = R"({"object":"list","has_more":false,"data":[)";
    for (const char* file : files) {
        const std::string card =
            testsupport::ReadFile(testsupport::Fixtures() + "/scryfall/" + file);
        // Stops here because an empty card would leave two commas side by side, or one straight
        // after the bracket, and the decoding would then fail without naming the file.
        ASSERT_FALSE(card.empty()) << file;
        // The body ends in '[' only before the first card, so the commas fall between cards: four
        // cards get three.
        if (body.back() != '[') body += ',';
        body += card;
    }
    // The line feed after the closing brace also checks that WholeText accepts white space at the
    // end.
    body += "]}\n";

    std::vector<ListedCard> cards;
    // Starts as the opposite of what the body says, so the check below fails if "has_more" is not
    // read.
    bool hasMore = true;
    // One scratch card stands behind the three tables that follow, nested ones included. Blanking
    // it between elements must reach Price and Tcgplayer too: the second file has no "prices", so
    // a card that was not fully blanked would still carry the "0.04" of the first, and the check
    // on cards[1] would catch it.
    ListedCard card;
    const Member prices[] = {{"usd", Target::Text(card.Price.Usd)},
                             {"usd_foil", Target::Text(card.Price.UsdFoil)},
                             {"usd_etched", Target::Text(card.Price.UsdEtched)}};
    // The tables follow the shape of the JSON, not of the struct. "purchase_uris" is an object in
    // the document, yet its one wanted member goes straight into a field of ListedCard.
    const Member purchase[] = {{"tcgplayer", Target::Text(card.Tcgplayer)}};
    const Member cardMembers[] = {{"name", Target::Text(card.Name)},
                                  {"set_name", Target::Text(card.SetName)},
                                  {"scryfall_uri", Target::Text(card.ScryfallUri)},
                                  {"prices", Target::Record(prices)},
                                  {"purchase_uris", Target::Record(purchase)}};
    const Member list[] = {{"has_more", Target::Bool(hasMore)},
                           {"data", Target::Records(cards, card, cardMembers)}};
    // The three rules are combined here, so this also shows that real cards pass the strict UTF-8
    // check, including in the members that are skipped.
    const Rules rules{.ExactKeys = true, .WholeText = true, .StrictUtf8 = true};
    const auto outcome = Decode(body, Target::Record(list), rules);
    EXPECT_TRUE(outcome.WellFormed);
    EXPECT_TRUE(outcome.Fitting);
    EXPECT_FALSE(hasMore);
    // An assertion that stops the test, because the checks below index cards[0] to cards[3].
    ASSERT_EQ(cards.size(), 4u);

    EXPECT_EQ(cards[0].Name, "Rimrock Knight // Boulder Rush");
    EXPECT_EQ(cards[0].SetName, "Throne of Eldraine");
    EXPECT_EQ(cards[0].ScryfallUri,
              "https://scryfall.com/card/eld/137/rimrock-knight-boulder-rush?utm_source=api");
    EXPECT_EQ(cards[0].Price.Usd, "0.04");
    EXPECT_EQ(cards[0].Price.UsdFoil, "0.11");
    EXPECT_EQ(cards[0].Price.UsdEtched, "");  // null
    EXPECT_EQ(cards[0].Tcgplayer,
              "https://shop.tcgplayer.com/product/productsearch?id=199534&utm_campaign=affiliate"
              "&utm_medium=api&utm_source=scryfall");
    EXPECT_EQ(cards[1].Name, "Graf Rats");
    EXPECT_EQ(cards[1].Price.Usd, "");
    EXPECT_EQ(cards[1].Tcgplayer, "https://scryfall.com/s/tcgplayer/119679");
    EXPECT_EQ(cards[2].Name, "Brisela, Voice of Nightmares");
    EXPECT_EQ(cards[2].Price.Usd, "");  // null
    EXPECT_EQ(cards[3].Name, "Dusk // Dawn");
    EXPECT_EQ(cards[3].SetName, "Commander 2019");
    EXPECT_EQ(cards[3].Price.Usd, "0.57");
    EXPECT_EQ(cards[3].Price.UsdFoil, "");
}

}  // namespace
