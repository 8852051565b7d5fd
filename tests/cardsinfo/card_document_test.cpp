/*
 * Checks how a JSON document becomes a card name, through two parameterised suites and one depth
 * test. The fixture suite reads saved documents from disk, passes them to decodeCard and compares
 * the result of getName, so decoding and the joining of faces are tested together. The literal
 * suite feeds short inline texts to decodeCard and compares the raw Name and Layout, which pins
 * down what is taken from odd or malformed input. It needs no files, so it still runs where the
 * fixtures are absent and the first suite skips.
 */
#include <gtest/gtest.h>

#include <string>

#include "cardsinfo/names_internal.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"

namespace {

using cardsinfo::Card;
using cardsinfo::detail::decodeCard;
using testsupport::PrintTo;

// Real card and error documents: the name comes from the top level only (multi-faced cards carry
// a "name" in every face too), and only "transform" gets its faces joined by "|".
struct FixtureCase {
    // Path below the scryfall fixture directory; the part before the first dot also becomes the
    // test's name, so it must be unique and hold only letters, digits and underscores.
    const char* File;
    // Empty for error documents, which have no card name to give.
    std::string Want;
};

const FixtureCase FIXTURES[] = {
    {"transform_brutal_cathar_mid_7.json", "Brutal Cathar | Moonrage Brute"},
    {"transform_delver_of_secrets_isd_51_2018.json", "Delver of Secrets | Insectile Aberration"},
    {"transform_delver_of_secrets_isd_51_2023.json", "Delver of Secrets | Insectile Aberration"},
    {"split_dusk_dawn_c19_63.json", "Dusk // Dawn"},
    {"modal_dfc_birgi_khm_123.json", "Birgi, God of Storytelling // Harnfel, Horn of Bounty"},
    {"flip_budoka_gardener_chk_202_2019.json", "Budoka Gardener // Dokai, Weaver of Life"},
    {"adventure_rimrock_knight_eld_137.json", "Rimrock Knight // Boulder Rush"},
    {"reversible_card_okaun_sld_380.json", "Okaun, Eye of Chaos // Okaun, Eye of Chaos"},
    {"meld_graf_rats_emn_91a_2018.json", "Graf Rats"},
    {"meld_bruna_the_fading_light_emn_15a_2019.json", "Bruna, the Fading Light"},
    {"meld_result_brisela_voice_of_nightmares_2019.json", "Brisela, Voice of Nightmares"},
    {"normal_cards_xln_96_costly_plunder.json", "Costly Plunder"},
    {"normal_named_fuzzy_aust_com_austere_command.json", "Austere Command"},
    {"error_404_ambiguous_named_fuzzy_aust.json", ""},
    {"error_404_not_found_named_fuzzy_asdf.json", ""},
    {"error_404_not_found_cards_xln_12344.json", ""},
    {"error_404_not_found_generic_rest.json", ""},
    {"error_404_not_found_search_no_results_2018.json", ""},
    {"error_400_bad_request_search_mm123_with_warnings.json", ""},
};

class FixtureDocument : public testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureDocument, GivesTheDisplayName) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    const std::string body =
        testsupport::ReadFile(testsupport::Fixtures() + "/scryfall/" + GetParam().File);
    // An empty text also decodes to an empty name, so without this check the error rows would pass
    // on an empty body.
    ASSERT_FALSE(body.empty()) << GetParam().File;
    EXPECT_EQ(decodeCard(body).getName(), GetParam().Want);
}

// Makes GoogleTest show the file name for a failing row instead of the struct's raw bytes.
void PrintTo(const FixtureCase& row, std::ostream* out) { *out << row.File; }

INSTANTIATE_TEST_SUITE_P(All, FixtureDocument, testing::ValuesIn(FIXTURES), [](const auto& test) {
    std::string name = test.param.File;
    // GoogleTest rejects a dot in a test name, so "split_dusk_dawn_c19_63.json" becomes
    // "split_dusk_dawn_c19_63". A name without a dot is kept whole, since substr then runs to the
    // end.
    name = name.substr(0, name.find('.'));
    return name;
});

struct DecodeCase {
    const char* Name;
    // Built from plain literals, so a row with an embedded NUL byte would be cut short there
    // unless its length is given.
    std::string Body;
    // The decoded fields before any joining of faces; a member that is missing or never a string
    // is expected as "".
    Card Want;
};

const DecodeCase DECODE_CASES[] = {
    {"BothMembers", R"({"object":"card","name":"A","layout":"transform"})", {"A", "transform"}},
    {"WhitespaceAround", " \r\n\t{\"name\" : \"A\"}\n ", {"A", ""}},
    {"EscapesDecoded",
     R"({"na\u006de":"Caf\u00e9 \"X\" \/ \ud83d\ude00"})",
     {"Caf\xC3\xA9 \"X\" / \xF0\x9F\x98\x80", ""}},
    {"NestedNamesIgnored",
     R"({"card_faces":[{"name":"Face","layout":"f"}],"all_parts":{"name":"P"},"name":"Top"})",
     {"Top", ""}},
    {"LastStringWins", R"({"name":"A","name":"B"})", {"B", ""}},
    {"NonStringKeepsEarlier", R"({"name":"A","name":1,"layout":"L","layout":null})", {"A", "L"}},
    {"NumberName", R"({"name":5,"layout":"L"})", {"", "L"}},
    {"ObjectName", R"({"name":{"name":"X"},"layout":"L"})", {"", "L"}},
    {"ArrayName", R"({"name":["X"],"layout":"L"})", {"", "L"}},
    {"HugeNumbersAreFine",
     R"({"n":1e400,"m":-123456789012345678901234567890,"name":"A"})",
     {"A", ""}},
    {"EmptyObject", "{}", {"", ""}},
    // Not one well-formed JSON text: nothing is taken, not even what came before the fault.
    {"Truncated", R"({"name":"A","layout":"transform")", {"", ""}},
    {"TrailingGarbage", R"({"name":"A"} x)", {"", ""}},
    {"TwoDocuments", R"({"name":"A"}{"name":"B"})", {"", ""}},
    {"TrailingComma", R"({"name":"A",})", {"", ""}},
    {"Comment", R"({"name":"A" /* c */})", {"", ""}},
    {"SingleQuotes", R"({'name':'A'})", {"", ""}},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"name\":\"A\"}", {"", ""}},
    {"InvalidUtf8", "{\"name\":\"A\xFF\"}", {"", ""}},
    {"RawControlCharacter", "{\"name\":\"A\nB\"}", {"", ""}},
    {"Html", "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>", {"", ""}},
    {"Empty", "", {"", ""}},
    // Well formed, but the top level is not an object.
    {"TopLevelArray", R"([{"name":"A"},"name","B"])", {"", ""}},
    {"TopLevelString", R"("name")", {"", ""}},
    {"TopLevelNull", "null", {"", ""}},
};

class CardDocument : public testing::TestWithParam<DecodeCase> {};

TEST_P(CardDocument, Decodes) {
    const Card card = decodeCard(GetParam().Body);
    // Fields are compared one by one, not through getName, so a wrong Layout shows up even when
    // the display name would be the same.
    EXPECT_EQ(card.Name, GetParam().Want.Name);
    EXPECT_EQ(card.Layout, GetParam().Want.Layout);
}

// Deep nesting is no reason to drop a name.
TEST(CardDocumentDepth, ReadsPastDeepNesting) {
    // 2000 arrays inside one another, with every bracket closed, so the document stays well formed
    // and only its depth is unusual.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    // The name follows the nested value, so the decoder must get through all of it and back to the
    // top level to find "A".
    EXPECT_EQ(decodeCard(R"({"x":)" + deep + R"(,"name":"A"})").Name, "A");
}

INSTANTIATE_TEST_SUITE_P(All, CardDocument, testing::ValuesIn(DECODE_CASES),
                         testsupport::CaseName());

}  // namespace
