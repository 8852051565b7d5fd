#pragma once
// The cards of the local card index's tests (the index's own, the keeper's, the dialogue's with
// the index): Scryfall's real card documents of the shared fixtures (one of every layout) and
// generated cards beside them, with Russian printed names written for the tests (they are not
// the names of the cards' real Russian printings). A binary that includes it links
// svc_card_index and cardbot_bulk_support.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardsinfo/index/card_index.hpp"
#include "support/bulk_cards.hpp"
#include "support/read_file.hpp"

namespace indextest {

inline const char* const FIXTURE_CARDS[] = {
    "normal_cards_xln_96_costly_plunder.json",
    "normal_named_fuzzy_aust_com_austere_command.json",
    "transform_brutal_cathar_mid_7.json",
    "transform_delver_of_secrets_isd_51_2023.json",
    "split_dusk_dawn_c19_63.json",
    "modal_dfc_birgi_khm_123.json",
    "flip_budoka_gardener_chk_202_2019.json",
    "adventure_rimrock_knight_eld_137.json",
    "reversible_card_okaun_sld_380.json",
    "meld_graf_rats_emn_91a_2018.json",
    "meld_bruna_the_fading_light_emn_15a_2019.json",
    "meld_result_brisela_voice_of_nightmares_2019.json",
};

// A fixture's text, "" when the checkout has no fixtures beside it.
inline std::string fixture(const std::string& file) {
    if (testsupport::Fixtures().empty()) return "";
    return testsupport::ReadFile(testsupport::Fixtures() + "/scryfall/" + file);
}

// The real card documents, verbatim (pretty-printed, as the API sends them).
inline std::vector<std::string> fixtureCards() {
    std::vector<std::string> cards;
    for (const char* file : FIXTURE_CARDS) cards.push_back(fixture(file));
    return cards;
}

inline testsupport::BulkCard printing(const std::string& name, const std::string& set,
                                      std::uint32_t number) {
    static std::uint64_t serial = 1000;
    return testsupport::PrintingOf(name, set, number, serial++);
}

// Names for the matcher's table: diacritics, punctuation, a name that is also a face of
// another card, names that share words, short names, a token.
inline std::vector<testsupport::BulkCard> generatedCards() {
    std::vector<testsupport::BulkCard> cards = {
        printing("Lightning Bolt", "m10", 146),
        printing("Lightning Bolt", "lea", 161),
        printing("Lightning Bolt", "2x2", 117),
        printing("Lightning Helix", "rav", 213),
        printing("Bolt of Keranos", "bng", 89),
        printing("Act of Treason", "m19", 124),
        printing("Treasonous Ogre", "cns", 36),
        printing("J\xC3\xB6tun Grunt", "csp", 8),
        printing("Ach! Hans, Run!", "unh", 51),
        printing("Urza's Saga", "usg", 259),
        printing("Cryptic Command", "lrw", 54),
        printing("Cryptic Command", "mm3", 32),
        printing("Cryptic Command", "ima", 49),
        printing("Counterspell", "lea", 54),
        printing("Dark Ritual", "lea", 98),
        printing("Fog", "lea", 195),
        printing("Holy Day", "leg", 185),
        printing("Opt", "inv", 64),
        printing("Ow", "ugl", 37),
        printing("Vex", "pcy", 36),
        printing("Okaun, Eye of Chaos", "bbd", 6),
        printing("Kongming, \"Sleeping Dragon\"", "ptk", 13),
    };
    auto aftermath = printing("Reason // Believe", "akh", 219);
    aftermath.Layout = "aftermath";
    aftermath.Faces = {{"Reason", ""}, {"Believe", ""}};
    cards.push_back(aftermath);
    auto token = printing("Goblin", "tm10", 1);
    token.Layout = "token";
    cards.push_back(token);
    return cards;
}

inline testsupport::BulkCard russian(const std::string& name, const std::string& printed,
                                     const std::string& set, std::uint32_t number) {
    auto card = printing(name, set, number);
    card.Lang = "ru";
    card.PrintedName = printed;
    card.Usd.reset();
    return card;
}

// Foreign printings: Russian ones (Fog and Holy Day given one name on purpose), a Japanese one.
inline std::vector<testsupport::BulkCard> foreignCards() {
    std::vector<testsupport::BulkCard> cards = {
        russian("Lightning Bolt",
                "\xD0\xA3\xD0\xB4\xD0\xB0\xD1\x80 \xD0\xBC\xD0\xBE\xD0\xBB"
                "\xD0\xBD\xD0\xB8\xD0\xB8",  // Удар молнии
                "m10", 146),
        russian("Dark Ritual",
                "\xD0\xA2\xD1\x91\xD0\xBC\xD0\xBD\xD1\x8B\xD0\xB9 \xD1\x80\xD0\xB8"
                "\xD1\x82\xD1\x83\xD0\xB0\xD0\xBB",  // Тёмный ритуал
                "4ed", 119),
        russian("Costly Plunder",
                "\xD0\x94\xD0\xBE\xD1\x80\xD0\xBE\xD0\xB3\xD0\xBE\xD0\xB9 "
                "\xD0\xB3\xD1\x80\xD0\xB0\xD0\xB1\xD1\x91\xD0\xB6",  // Дорогой грабёж
                "xln", 96),
        russian("Lightning Helix", "\xD0\x9C\xD0\xB5\xD1\x87", "rav", 213),           // Меч
        russian("Fog", "\xD0\xA2\xD1\x83\xD0\xBC\xD0\xB0\xD0\xBD", "4ed", 233),       // Туман
        russian("Holy Day", "\xD0\xA2\xD1\x83\xD0\xBC\xD0\xB0\xD0\xBD", "4ed", 274),  // Туман
    };
    auto delver = printing("Delver of Secrets // Insectile Aberration", "isd", 51);
    delver.Layout = "transform";
    delver.Lang = "ru";
    delver.Faces = {
        {"Delver of Secrets",
         "\xD0\x98\xD1\x81\xD0\xBA\xD0\xB0\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8C "
         "\xD1\x82\xD0\xB0\xD0\xB9\xD0\xBD"},  // Искатель тайн
        {"Insectile Aberration",
         "\xD0\x9D\xD0\xB0\xD1\x81\xD0\xB5\xD0\xBA\xD0\xBE\xD0\xBC\xD0\xB0\xD1\x8F "
         "\xD0\xB0\xD0\xB1\xD0\xB5\xD1\x80\xD1\x80\xD0\xB0\xD1\x86\xD0\xB8\xD1\x8F"}};  // Насекомая
                                                                                        // аберрация
    cards.push_back(delver);
    auto japanese = printing("Counterspell", "4ed", 65);
    japanese.Lang = "ja";
    japanese.PrintedName = "\xE5\x91\xAA\xE6\x96\x87\xE3\x81\xAE\xE5\x8F\x8D\xE5\xB0\x84";
    cards.push_back(japanese);
    return cards;
}

inline std::vector<std::string> objectsOf(const std::vector<testsupport::BulkCard>& cards,
                                          std::uint64_t serial = 1) {
    std::vector<std::string> objects;
    for (const auto& card : cards) objects.push_back(testsupport::CardObjectJson(card, serial++));
    return objects;
}

// The default file's card objects: the fixtures first, then the generated cards.
inline std::vector<std::string> defaultObjects() {
    auto objects = fixtureCards();
    for (auto& object : objectsOf(generatedCards())) objects.push_back(std::move(object));
    return objects;
}

// The index of the tests, built as the bot builds it: from gzip files on disk, the default file
// of defaultObjects() and the foreign file of foreignCards(). Null (and a test failure) when the
// build is refused.
inline std::shared_ptr<const cardsinfo::index::CardIndex> buildTestIndex() {
    testsupport::ScopedTempDir dir;
    const auto defaults = dir.Path() / "default-cards.json.gz";
    const auto foreign = dir.Path() / "foreign-cards.json.gz";
    testsupport::WriteBytes(defaults, testsupport::Gzip(testsupport::BulkArray(defaultObjects())));
    testsupport::WriteBytes(foreign,
                            testsupport::Gzip(testsupport::BulkArray(objectsOf(foreignCards()))));
    auto built = cardsinfo::index::BuildCardIndex({defaults, foreign});
    EXPECT_TRUE(built) << built.error().Reason;
    return built ? std::move(*built) : nullptr;
}

}  // namespace indextest
