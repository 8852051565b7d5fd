// The local card index built from a bulk file of Scryfall's real card documents and generated
// cards: every lookup step through FindName, the printing by set and number, and what the
// build counts.
#include "cardsinfo/index/card_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/bulk_cards.hpp"
#include "support/index_cards.hpp"
#include "support/named_case.hpp"

namespace {

using cardsinfo::index::CardIndex;
using cardsinfo::index::Lookup;
using cardsinfo::index::Step;
using testsupport::PrintTo;
using Outcome = Lookup::Outcome;

// One index for the whole binary: built once from gzip files on disk, as the bot builds it.
class IndexTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::Fixtures().empty()) index_ = indextest::buildTestIndex();
    }
    static void TearDownTestSuite() { index_.reset(); }

    void SetUp() override {
        if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
        ASSERT_TRUE(index_);
    }

    static std::shared_ptr<const CardIndex> index_;
};

std::shared_ptr<const CardIndex> IndexTest::index_;

struct NameCase {
    const char* Name;
    std::string Text;
    Outcome What;
    Step By;
    std::vector<std::string> Cards;  // the card name, or the candidates best first
};

const std::string DELVER = "Delver of Secrets | Insectile Aberration";

const NameCase NAME_CASES[] = {
    {"Exact", "Lightning Bolt", Outcome::Found, Step::Exact, {"Lightning Bolt"}},
    {"CaseAndBlanks", "  LIGHTNING   bolt ", Outcome::Found, Step::Exact, {"Lightning Bolt"}},
    {"Diacritics", "jotun grunt", Outcome::Found, Step::Exact, {"J\xC3\xB6tun Grunt"}},
    {"Punctuation", "ach hans run", Outcome::Found, Step::Exact, {"Ach! Hans, Run!"}},
    {"Apostrophe", "urzas saga", Outcome::Found, Step::Exact, {"Urza's Saga"}},
    // Either face of every kind of card with faces names the card, and the card name of a
    // transform card is what getName makes of it.
    {"TransformFront", "delver of secrets", Outcome::Found, Step::Exact, {DELVER}},
    {"TransformBack", "Insectile Aberration", Outcome::Found, Step::Exact, {DELVER}},
    {"TransformCardName", DELVER, Outcome::Found, Step::Exact, {DELVER}},
    {"SplitFace", "dawn", Outcome::Found, Step::Exact, {"Dusk // Dawn"}},
    {"AdventureFace",
     "boulder rush",
     Outcome::Found,
     Step::Exact,
     {"Rimrock Knight // Boulder Rush"}},
    {"FlipFace",
     "Dokai, Weaver of Life",
     Outcome::Found,
     Step::Exact,
     {"Budoka Gardener // Dokai, Weaver of Life"}},
    {"ModalFace",
     "harnfel horn of bounty",
     Outcome::Found,
     Step::Exact,
     {"Birgi, God of Storytelling // Harnfel, Horn of Bounty"}},
    // The reversible card's faces carry the name of a card of its own, which wins.
    {"NameOverFace", "okaun eye of chaos", Outcome::Found, Step::Exact, {"Okaun, Eye of Chaos"}},
    {"Russian",
     "\xD1\x83\xD0\xB4\xD0\xB0\xD1\x80 \xD0\xBC\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD0\xB8",
     Outcome::Found,
     Step::Foreign,
     {"Lightning Bolt"}},
    {"RussianYoAsYe",
     "\xD0\xA2\xD0\x95\xD0\x9C\xD0\x9D\xD0\xAB\xD0\x99 \xD0\xA0\xD0\x98\xD0\xA2\xD0\xA3\xD0\x90"
     "\xD0\x9B",
     Outcome::Found,
     Step::Foreign,
     {"Dark Ritual"}},
    {"RussianFace",
     "\xD0\xBD\xD0\xB0\xD1\x81\xD0\xB5\xD0\xBA\xD0\xBE\xD0\xBC\xD0\xB0\xD1\x8F "
     "\xD0\xB0\xD0\xB1\xD0\xB5\xD1\x80\xD1\x80\xD0\xB0\xD1\x86\xD0\xB8\xD1\x8F",
     Outcome::Found,
     Step::Foreign,
     {DELVER}},
    {"SharedRussianName",
     "\xD1\x82\xD1\x83\xD0\xBC\xD0\xB0\xD0\xBD",
     Outcome::Ambiguous,
     Step::Foreign,
     {"Fog", "Holy Day"}},
    {"OneEdit", "lightnig bolt", Outcome::Found, Step::Misspelt, {"Lightning Bolt"}},
    {"Swap", "counterpsell", Outcome::Found, Step::Misspelt, {"Counterspell"}},
    {"TwoEdits", "austre comand", Outcome::Found, Step::Misspelt, {"Austere Command"}},
    {"ShortNameOneEdit", "fgo", Outcome::Found, Step::Misspelt, {"Fog"}},
    {"ShortNameNotTwo", "fxx", Outcome::NotFound, Step::Exact, {}},
    {"RussianOneEdit",
     "\xD1\x83\xD0\xB4\xD0\xB0\xD1\x80 \xD0\xBC\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8",
     Outcome::Found,
     Step::Misspelt,
     {"Lightning Bolt"}},
    {"EquallyNear", "ot", Outcome::Ambiguous, Step::Misspelt, {"Opt", "Ow"}},
    // Words of one card's name, whole or their beginnings; a whole word is a better match than
    // a beginning ("Treasonous"), and better than another card's name misspelt ("treason" is
    // one edit from the face "Reason").
    {"PartialWord", "keranos", Outcome::Found, Step::Partial, {"Bolt of Keranos"}},
    {"PartialWholeWordOverABeginning",
     "treason",
     Outcome::Found,
     Step::Partial,
     {"Act of Treason"}},
    {"PartialBeginnings", "aust com", Outcome::Found, Step::Partial, {"Austere Command"}},
    {"PartialRussian",
     "\xD1\x80\xD0\xB8\xD1\x82\xD1\x83\xD0\xB0\xD0\xBB",
     Outcome::Found,
     Step::Partial,
     {"Dark Ritual"}},
    // No clear best: the candidates, those with fewer other words first, then those with more
    // printings.
    {"PartialAmbiguous",
     "command",
     Outcome::Ambiguous,
     Step::Partial,
     {"Cryptic Command", "Austere Command"}},
    {"PartialAmbiguousByWordsLeft",
     "bolt",
     Outcome::Ambiguous,
     Step::Partial,
     {"Lightning Bolt", "Bolt of Keranos"}},
    {"PartialAmbiguousByPrintings",
     "lightning",
     Outcome::Ambiguous,
     Step::Partial,
     {"Lightning Bolt", "Lightning Helix"}},
    {"NothingNear", "xyzzy plugh", Outcome::NotFound, Step::Exact, {}},
    {"NoLetters", " !!! ", Outcome::NotFound, Step::Exact, {}},
    // The other keyboard layout, both ways, with the keys whose letters are signs.
    {"EnglishOnRussianKeys",
     "\xD0\xB4\xD1\x88\xD0\xBF\xD1\x80\xD0\xB5\xD1\x82\xD1\x88\xD1\x82\xD0\xBF "
     "\xD0\xB8\xD1\x89\xD0\xB4\xD0\xB5",
     Outcome::Found,
     Step::Layout,
     {"Lightning Bolt"}},
    {"ApostropheOnRussianKeys",
     "\xD0\x93\xD0\xBA\xD1\x8F\xD1\x84\xD1\x8D\xD1\x8B \xD0\xAB\xD1\x84\xD0\xBF\xD1\x84",
     Outcome::Found,
     Step::Layout,
     {"Urza's Saga"}},
    {"RussianOnEnglishKeys", "Elfh vjkybb", Outcome::Found, Step::Layout, {"Lightning Bolt"}},
    {"RussianSignsOnEnglishKeys",
     "Lfhjujq uhf,`;",
     Outcome::Found,
     Step::Layout,
     {"Costly Plunder"}},
    // "Vtx" is one edit from Vex as typed, and exactly "Меч" on the other keys.
    {"ExactInTheOtherLayoutOverAMisspelling",
     "Vtx",
     Outcome::Found,
     Step::Layout,
     {"Lightning Helix"}},
    // Tokens, emblems and art cards are no answer to a name.
    {"Token", "goblin", Outcome::NotFound, Step::Exact, {}},
};

class FindName : public IndexTest, public testing::WithParamInterface<NameCase> {};

TEST_P(FindName, TriesEachStepInTurn) {
    const auto& row = GetParam();
    const Lookup found = index_->FindName(row.Text);
    ASSERT_EQ(found.What, row.What)
        << "found " << found.CardName << testing::PrintToString(found.Candidates);
    if (row.What == Outcome::NotFound) return;
    EXPECT_EQ(cardsinfo::index::StepName(found.By), cardsinfo::index::StepName(row.By));
    if (row.What == Outcome::Found) {
        ASSERT_EQ(row.Cards.size(), 1u);
        EXPECT_EQ(found.CardName, row.Cards[0]);
    } else {
        EXPECT_EQ(found.Candidates, row.Cards);
    }
}

INSTANTIATE_TEST_SUITE_P(All, FindName, testing::ValuesIn(NAME_CASES), testsupport::CaseName());

struct PrintingCase {
    const char* Name;
    std::string Set;
    std::string Number;
    std::string Want;  // "": not found
};

const PrintingCase PRINTING_CASES[] = {
    {"SetLowerCased", "XLN", "96", "Costly Plunder"},
    {"TransformCardName", "mid", "7", "Brutal Cathar | Moonrage Brute"},
    {"NumberWithALetter", "emn", "15a", "Bruna, the Fading Light"},
    {"NumberAsTyped", "emn", "15A", ""},
    {"TokenPrinting", "tm10", "1", "Goblin"},
    {"ForeignPrintingIsNotOne", "4ed", "119", ""},
    {"NoSuchPrinting", "xln", "12344", ""},
    {"EmptyFields", "", "", ""},
};

class FindPrinting : public IndexTest, public testing::WithParamInterface<PrintingCase> {};

TEST_P(FindPrinting, IsTheDefaultFilesPrinting) {
    const auto& row = GetParam();
    const Lookup found = index_->FindPrinting(row.Set, row.Number);
    if (row.Want.empty()) {
        EXPECT_EQ(found.What, Outcome::NotFound) << found.CardName;
    } else {
        EXPECT_EQ(found.What, Outcome::Found);
        EXPECT_EQ(found.By, Step::SetNumber);
        EXPECT_EQ(found.CardName, row.Want);
    }
}

INSTANTIATE_TEST_SUITE_P(All, FindPrinting, testing::ValuesIn(PRINTING_CASES),
                         testsupport::CaseName());

TEST_F(IndexTest, CountsWhatItBuilt) {
    const auto objects = indextest::defaultObjects();
    EXPECT_EQ(index_->Printings(), objects.size());
    // The Japanese printing counts; its name is of a language nobody configured, yet it is
    // there (the filter decides the languages, not the build).
    EXPECT_EQ(index_->ForeignPrintings(), indextest::foreignCards().size());
    EXPECT_GT(index_->HeapBytes(), 0u);
}

}  // namespace
