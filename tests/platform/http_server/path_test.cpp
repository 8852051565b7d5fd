/*
 * Checks three text steps for request targets: splitting a target into path and query,
 * percent-decoding, and cleaning a path. Each step has a table of rows and a parameterized suite
 * whose one test body runs once per row, so a new case needs only a new row. The rows share no
 * state and may run in any order.
 */
#include "platform/http_server/path.hpp"
#include "platform/text/escape.hpp"

#include <gtest/gtest.h>

#include "support/named_case.hpp"

namespace {

using platform::http::CleanPath;
using platform::http::SplitTarget;
using platform::text::PercentDecode;

struct CleanCase {
    const char* Name;
    std::string_view In;
    std::string_view Want;
};

// A ".." removes the segment before it, and at the root it removes nothing. In
// "/../../callback/../../message" the first two are ignored, the third drops "callback", the
// fourth is ignored again, and "/message" is left. Only a slash that ends the input survives as a
// trailing one: "a/./b/../c/" gives "/a/c/", but "/a/b/.." gives "/a".
const CleanCase CLEAN_CASES[] = {
    {"Empty", "", "/"},
    {"Root", "/", "/"},
    {"Plain", "/callback/message", "/callback/message"},
    {"LeadingSlashAdded", "callback/message", "/callback/message"},
    {"RunsOfSlashes", "//callback///message", "/callback/message"},
    {"DotDropped", "/callback/./message", "/callback/message"},
    {"DotDotRemovesPrevious", "/x/../callback/message", "/callback/message"},
    {"DotDotNeverAboveRoot", "/../../callback/../../message", "/message"},
    {"OnlyDotDots", "/../..", "/"},
    {"TrailingSlashKept", "/callback/message/", "/callback/message/"},
    {"TrailingSlashAfterCleaning", "a/./b/../c/", "/a/c/"},
    {"TrailingDotGivesNoSlash", "/callback/message/.", "/callback/message"},
    {"TrailingDotDot", "/a/b/..", "/a"},
    {"DotsInNamesStay", "/a.b/..c/...", "/a.b/..c/..."},
    {"SlashesOnly", "////", "/"},
};

class Clean : public testing::TestWithParam<CleanCase> {};

TEST_P(Clean, Matches) {
    // Starts with old text, so a CleanPath that appended to its output instead of replacing it
    // would fail every row.
    std::string out = "left over from before";
    CleanPath(GetParam().In, out);
    EXPECT_EQ(out, GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, Clean, testing::ValuesIn(CLEAN_CASES), testsupport::CaseName());

struct DecodeCase {
    const char* Name;
    std::string_view In;
    bool Ok;
    std::string_view Want;
};

// The NulByte row gives its length, 4, because a string_view made from a plain literal would end
// at the zero byte.
const DecodeCase DECODE_CASES[] = {
    {"Plain", "/callback/message", true, "/callback/message"},
    {"Upper", "/%41%42", true, "/AB"},
    {"Lower", "/%6d%2f", true, "/m/"},
    {"PlusStays", "/a+b", true, "/a+b"},
    {"NulByte", "/a%00b", true, std::string_view("/a\0b", 4)},
    {"HighByte", "/%D0%AF", true, "/\xD0\xAF"},
    {"NotHex", "/%zz", false, ""},
    {"OneDigit", "/%4", false, ""},
    {"PercentAtEnd", "/a%", false, ""},
    {"HalfHex", "/%4g", false, ""},
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Matches) {
    std::string out;
    // When decoding is refused, the content of out is not checked, so Want means nothing in those
    // rows.
    ASSERT_EQ(PercentDecode(GetParam().In, out), GetParam().Ok);
    if (GetParam().Ok) {
        EXPECT_EQ(out, GetParam().Want);
    }
}

INSTANTIATE_TEST_SUITE_P(All, Decode, testing::ValuesIn(DECODE_CASES), testsupport::CaseName());

struct SplitCase {
    const char* Name;
    std::string_view Target;
    std::string_view Path;
    std::string_view Query;
};

// The first question mark divides the target, so "/p?a?b" gives "/p" and "a?b". The absolute form
// loses its scheme and host, which can leave the path empty; CleanPath turns an empty path into
// "/".
const SplitCase SPLIT_CASES[] = {
    {"OriginForm", "/callback/message", "/callback/message", ""},
    {"WithQuery", "/callback/message?a=1&b", "/callback/message", "a=1&b"},
    {"EmptyQuery", "/p?", "/p", ""},
    {"QuestionMarksInQuery", "/p?a?b", "/p", "a?b"},
    {"AbsoluteForm", "http://example.com:80/callback/message?a", "/callback/message", "a"},
    {"AbsoluteFormNoPath", "http://example.com", "", ""},
    {"AbsoluteFormQueryOnly", "http://example.com?x", "", "x"},
    {"Asterisk", "*", "*", ""},
    {"AuthorityForm", "example.com:443", "example.com:443", ""},
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, Matches) {
    const auto parts = SplitTarget(GetParam().Target);
    EXPECT_EQ(parts.Path, GetParam().Path);
    EXPECT_EQ(parts.Query, GetParam().Query);
}

INSTANTIATE_TEST_SUITE_P(All, Split, testing::ValuesIn(SPLIT_CASES), testsupport::CaseName());

}  // namespace
