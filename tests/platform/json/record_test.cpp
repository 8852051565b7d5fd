// The decoding rules are tested through the callback's record (tests/vk/decode_test.cpp); this
// covers what that record cannot show.
#include "platform/json/record.hpp"

#include <gtest/gtest.h>

namespace {

using platform::json::DecodeFirstValue;
using platform::json::Member;
using platform::json::Target;

// U+212A KELVIN SIGN folds to "k", like U+017F to "s"; the callback has no member with a "k".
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
    EXPECT_TRUE(DecodeFirstValue(" 42 tail", Target::Int64(n)).Fitting);
    EXPECT_EQ(n, 42);
    EXPECT_FALSE(DecodeFirstValue("{}", Target::Int64(n)).Fitting);
    EXPECT_EQ(n, 42);
}

}  // namespace
