#include "cardsinfo/structs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.hpp"

namespace {

using testsupport::PrintTo;

struct NameCase {
    const char* Name;
    cardsinfo::Card In;
    std::string Want;
};

const NameCase CASES[] = {
    {"TransformFaces",
     {"Delver of Secrets // Insectile Aberration", "transform"},
     "Delver of Secrets | Insectile Aberration"},
    {"TransformOnlyFirstSlashes", {"A // B // C", "transform"}, "A | B // C"},
    {"TransformUnspaced", {"//A//", "transform"}, "|A//"},
    {"TransformWithoutSlashes", {"Graf Rats", "transform"}, "Graf Rats"},
    {"TransformSingleSlash", {"A / B", "transform"}, "A / B"},
    {"LayoutIsCaseSensitive", {"A // B", "Transform"}, "A // B"},
    {"SplitKeepsSlashes", {"Dusk // Dawn", "split"}, "Dusk // Dawn"},
    {"NoLayout", {"A // B", ""}, "A // B"},
    {"Empty", {"", "transform"}, ""},
};

class GetName : public testing::TestWithParam<NameCase> {};

TEST_P(GetName, Matches) { EXPECT_EQ(GetParam().In.getName(), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, GetName, testing::ValuesIn(CASES), testsupport::CaseName());

}  // namespace
