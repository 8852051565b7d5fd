// The search dialogue with the local card index on, against the same fakes as search_test.cpp:
// a fake Scryfall that serves its bulk files (the real card documents of the shared fixtures and
// generated cards, gzip-compressed) and answers the API's lookups with the same documents. Each
// step of the index gives the reply the API path gives for the same card, without a request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "cardsinfo/names_internal.hpp"
#include "cardsinfo/structs.hpp"
#include "fakes/bulk_data.hpp"
#include "support/index_cards.hpp"
#include "support/metrics_page.hpp"
#include "support/named_case.hpp"
#include "support/query.hpp"
#include "support/redis_client.hpp"
#include "support/run.hpp"
#include "support/search_rig.hpp"
#include "support/store_pages.hpp"
#include "vk/dialogue.hpp"
#include "vk/handlers_internal.hpp"

namespace vk::detail {
namespace {

using fakes::BulkData;
using fakes::RecordedRequest;
using fakes::Reply;
using testsupport::PrintTo;
using testsupport::QueryValue;
using namespace std::chrono_literals;

const std::string NOT_FOUND_ERROR =
    R"({"object":"error","code":"not_found","status":404,"details":"No cards found matching that name."})";

// A Scryfall that serves bulk data and answers lookups with the documents it is given: by the
// fuzzy text, or by "set/number"; every other lookup is "no such card", and a price search is one
// printing of the card at $9.99. The store lists one offer.
class IndexLookupTest : public testsupport::SearchRig {
protected:
    IndexLookupTest()
        : SearchRig(
              {}, [this](const RecordedRequest& r) { return scryfall(r); },
              [](const RecordedRequest&) { return Reply::Text(testsupport::ResultsPage(1)); }) {}

    void SetUp() override {
        if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
        const std::string updated = BulkData::Timestamp(std::chrono::system_clock::now() - 1h);
        bulk_.Set(
            "default_cards",
            {updated, testsupport::Gzip(testsupport::BulkArray(indextest::defaultObjects()))});
        auto all = indextest::defaultObjects();
        for (auto& object : indextest::objectsOf(indextest::foreignCards(), 5000)) {
            all.push_back(std::move(object));
        }
        bulk_.Set("all_cards", {updated, testsupport::Gzip(testsupport::BulkArray(all))});
        indexed_.Start();
        ASSERT_TRUE(testsupport::Eventually(
            [this] { return indexed_.CardIndex()->Figures().Built == 1; }, 30s))
            << notes_.Text();
        bulkRequests_ = scryfall_.RequestCount();
    }

    Reply scryfall(const RecordedRequest& r) {
        if (auto bulk = bulk_.Answer(r)) return *bulk;
        std::lock_guard lock(mutex_);
        std::string key = r.Target;
        if (r.Target.starts_with("/cards/named?")) {
            key = QueryValue(r.Target, "fuzzy");
        } else if (r.Target.starts_with("/cards/search?")) {
            return Reply::Json(
                R"({"object":"list","has_more":false,"data":[{"object":"card",)"
                R"("name":"Lightning Bolt","set_name":"From The Search",)"
                R"("scryfall_uri":"https://scryfall.com/x","prices":{"usd":"9.99"}}]})");
        }
        const auto found = documents_.find(key);
        if (found == documents_.end()) return Reply::Json(NOT_FOUND_ERROR, 404);
        return Reply::Json(found->second);
    }

    // What the fake API answers for `key` (a fuzzy text, or a path "/cards/set/number").
    void answer(const std::string& key, std::string document) {
        std::lock_guard lock(mutex_);
        documents_[key] = std::move(document);
    }

    std::string ask(const Services& services, std::string text, std::int64_t peer = 42) {
        const auto before = vk_.RequestCount();
        testsupport::RunTask(
            context_, handleSearch(testsupport::MessageNew(std::move(text), peer), services));
        const auto sent = vk_.Requests();
        if (sent.size() != before + 1) return "<no reply>";
        return QueryValue(sent.back().Target, "message");
    }

    // Scryfall's requests other than those of the bulk data at the start.
    std::size_t apiRequests() const { return scryfall_.RequestCount() - bulkRequests_; }

    config::Settings indexSettings() const {
        config::Settings s = settings();
        s.CardIndex = true;
        s.DataDir = folder_.Path().string();
        return s;
    }

    std::mutex mutex_;
    std::map<std::string, std::string> documents_;
    BulkData bulk_{scryfall_.Origin()};
    testsupport::ScopedTempDir folder_;
    app::Clients indexed_{indexSettings(), endpoints(), overrides()};
    const Services withIndex_ = indexed_.Services();
    const Services withoutIndex_ = services();
    std::size_t bulkRequests_ = 0;
};

std::string lookups(std::string_view step) {
    return "cardbot_card_index_lookups_total{step=\"" + std::string(step) + "\"}";
}

struct StepCase {
    const char* Name;
    std::string Text;
    std::string Step;      // the label the lookup is counted under
    std::string Key;       // what the API is asked: the fuzzy text, or the path
    std::string Document;  // what it answers: the card's document
};

std::vector<StepCase> stepCases() {
    const auto fixture = [](const char* file) { return indextest::fixture(file); };
    const auto generated = [](const char* name) {
        return testsupport::CardObjectJson(indextest::printing(name, "tst", 1), 77);
    };
    const std::string bolt = generated("Lightning Bolt");
    return {
        {"SetAndNumber", "!s XLN 96", "set_number", "/cards/xln/96",
         fixture("normal_cards_xln_96_costly_plunder.json")},
        {"SetAndNumberOfATransformCard", "!s mid 7", "set_number", "/cards/mid/7",
         fixture("transform_brutal_cathar_mid_7.json")},
        {"ExactName", "austere command", "exact", "austere command",
         fixture("normal_named_fuzzy_aust_com_austere_command.json")},
        {"AFaceOfADoubleFacedCard", "Insectile Aberration", "exact", "Insectile Aberration",
         fixture("transform_delver_of_secrets_isd_51_2023.json")},
        {"AFaceOfASplitCard", "dawn", "exact", "dawn", fixture("split_dusk_dawn_c19_63.json")},
        {"WithoutDiacritics", "jotun grunt", "exact", "jotun grunt",
         generated("J\xC3\xB6tun Grunt")},
        {"RussianPrintedName",
         "\xD1\x83\xD0\xB4\xD0\xB0\xD1\x80 \xD0\xBC\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD0\xB8",
         "foreign",
         "\xD1\x83\xD0\xB4\xD0\xB0\xD1\x80 \xD0\xBC\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD0\xB8", bolt},
        {"Misspelt", "austere comand", "typo", "austere comand",
         fixture("normal_named_fuzzy_aust_com_austere_command.json")},
        // The text the fixture was recorded for: Scryfall's fuzzy lookup of "aust com".
        {"Partial", "aust com", "partial", "aust com",
         fixture("normal_named_fuzzy_aust_com_austere_command.json")},
        {"WrongKeyboardLayout",
         "\xD0\xB4\xD1\x88\xD0\xBF\xD1\x80\xD0\xB5\xD1\x82\xD1\x88\xD1\x82\xD0\xBF "
         "\xD0\xB8\xD1\x89\xD0\xB4\xD0\xB5",
         "layout",
         "\xD0\xB4\xD1\x88\xD0\xBF\xD1\x80\xD0\xB5\xD1\x82\xD1\x88\xD1\x82\xD0\xBF "
         "\xD0\xB8\xD1\x89\xD0\xB4\xD0\xB5",
         bolt},
    };
}

class IndexStep : public IndexLookupTest, public testing::WithParamInterface<StepCase> {};

// The index's reply is the API path's for the same document, and it asks Scryfall nothing.
TEST_P(IndexStep, AnswersAsTheApiWouldWithoutARequest) {
    const StepCase& c = GetParam();
    answer(c.Key, c.Document);
    const cardsinfo::Card card = cardsinfo::detail::decodeCard(c.Document);
    const double counted = testsupport::MetricValue(lookups(c.Step));

    const std::string fromIndex = ask(withIndex_, c.Text);
    EXPECT_EQ(apiRequests(), 0u);
    EXPECT_EQ(testsupport::MetricValue(lookups(c.Step)), counted + 1);
    EXPECT_TRUE(fromIndex.starts_with("Оригинальное название: " + card.getName() + "\n"))
        << fromIndex;

    const std::string fromApi = ask(withoutIndex_, c.Text, 43);
    EXPECT_EQ(apiRequests(), 1u);
    EXPECT_EQ(fromIndex, fromApi);
}

INSTANTIATE_TEST_SUITE_P(All, IndexStep, testing::ValuesIn(stepCases()), testsupport::CaseName());

// A name that fits several cards as well gets the dialogue's suggestions from the index's own
// candidates, with no lookup and no autocomplete at Scryfall.
TEST_F(IndexLookupTest, AnAmbiguousNameGetsTheIndexsSuggestions) {
    const auto indexed = indexed_.CardIndex()->Current().Get()->Index->FindName("command");
    ASSERT_EQ(indexed.What, cardsinfo::index::Lookup::Outcome::Ambiguous);
    EXPECT_THAT(indexed.Candidates, testing::IsSupersetOf({"Austere Command", "Cryptic Command"}));
    const double counted = testsupport::MetricValue(lookups("partial"));
    EXPECT_EQ(ask(withIndex_, "command"), suggestionsText(indexed.Candidates));
    EXPECT_EQ(apiRequests(), 0u);
    EXPECT_EQ(testsupport::MetricValue(lookups("partial")), counted + 1);
}

// What the index cannot tell goes to the API, counted: a card newer than the files is found
// there, a text that names nothing is not.
TEST_F(IndexLookupTest, WhatTheIndexCannotTellGoesToTheApi) {
    answer("brand new card", testsupport::CardJson("Brand New Card"));
    const double fallbacks = testsupport::MetricValue(lookups("api_fallback"));
    const double notFound = testsupport::MetricValue(lookups("not_found"));

    EXPECT_TRUE(ask(withIndex_, "brand new card")
                    .starts_with("Оригинальное название: Brand New "
                                 "Card\n"));
    EXPECT_EQ(ask(withIndex_, "xyzzy plugh"), NOT_FOUND_TEXT);
    EXPECT_EQ(ask(withIndex_, "!s zzz 999"), NOT_FOUND_TEXT);
    EXPECT_EQ(apiRequests(), 3u);
    EXPECT_EQ(testsupport::MetricValue(lookups("api_fallback")), fallbacks + 1);
    EXPECT_EQ(testsupport::MetricValue(lookups("not_found")), notFound + 2);
}

// With Scryfall's prices, the offers come from the index while its file is under 36 hours old
// (no search at Scryfall), and from the search once it is older.
TEST_F(IndexLookupTest, PricesComeFromTheIndexWhileItsFileIsFresh) {
    cardsinfo::index::CurrentIndex current;
    Services services = withoutIndex_;
    services.CardIndex = &current;
    services.Prices = cardsinfo::PriceSources::Scryfall;
    const auto index = indexed_.CardIndex()->Current().Get()->Index;
    const auto now = std::chrono::system_clock::now();

    current.Set(std::make_shared<cardsinfo::index::IndexInUse>(
        cardsinfo::index::IndexInUse{index, now - 35h}));
    const std::string fresh = ask(services, "lightning bolt");
    EXPECT_EQ(apiRequests(), 0u);
    EXPECT_TRUE(fresh.starts_with("Оригинальное название: Lightning Bolt\nРезультатов: 3\n"))
        << fresh;
    EXPECT_EQ(fresh.find("From The Search"), std::string::npos) << fresh;

    testsupport::RedisCli(redis_.Port()).Run({"FLUSHALL"});
    current.Set(std::make_shared<cardsinfo::index::IndexInUse>(
        cardsinfo::index::IndexInUse{index, now - 37h}));
    const std::string stale = ask(services, "lightning bolt", 43);
    ASSERT_EQ(scryfall_.Requests().back().Target.rfind("/cards/search?", 0), 0u);
    EXPECT_EQ(apiRequests(), 1u);
    EXPECT_EQ(stale,
              "Оригинальное название: Lightning Bolt\nРезультатов: 1\n1. From The Search: "
              "$9.99\nhttps://scryfall.com/x\n");
}

}  // namespace
}  // namespace vk::detail
