// The index's offers against the /cards/search source's: the same card documents served by a
// fake Scryfall (over TLS, through the shared HTTP client) and built into an index give the same
// offers, in the same order, with the same links.
#include "cardsinfo/index/card_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cardsinfo/scryfall_prices.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/limiter.hpp"
#include "support/bulk_cards.hpp"
#include "support/index_cards.hpp"
#include "support/run.hpp"

namespace {

using cardsinfo::CardPrice;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;

// A fixture document with each of `edits` (text, replacement) made once.
std::string edited(const std::string& file,
                   const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text = indextest::fixture(file);
    for (const auto& [from, to] : edits) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << file << ": " << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

testsupport::BulkCard priced(const std::string& name, const std::string& set,
                             std::optional<std::string> usd, std::optional<std::string> foil) {
    auto card = indextest::printing(name, set, 1);
    card.Usd = std::move(usd);
    card.UsdFoil = std::move(foil);
    return card;
}

// One card name and what Scryfall answers for its search: the documents of every printing with
// that exact name (or face name), in Scryfall's order=usd order (the lowest of a printing's
// prices first, those without any last).
struct SearchCase {
    std::string CardName;
    std::vector<std::string> Listed;
};

std::vector<SearchCase> searchCases() {
    const auto json = [](const testsupport::BulkCard& card) {
        static std::uint64_t serial = 50;
        return testsupport::CardObjectJson(card, serial++);
    };
    return {
        // Printings of one price keep Scryfall's order; one with only a foil price sorts by it;
        // one without prices gives nothing.
        {"Costly Plunder",
         {json(priced("Costly Plunder", "c20", std::nullopt, "0.10")),
          indextest::fixture("normal_cards_xln_96_costly_plunder.json"),
          json(priced("Costly Plunder", "j22", "0.20", "0.45")),
          json(priced("Costly Plunder", "m3c", "3.00", std::nullopt)),
          json(priced("Costly Plunder", "plst", std::nullopt, std::nullopt))}},
        // The search term of a transform card is its front; the 2018 document has no prices.
        {"Delver of Secrets | Insectile Aberration",
         {indextest::fixture("transform_delver_of_secrets_isd_51_2023.json"),
          indextest::fixture("transform_delver_of_secrets_isd_51_2018.json")}},
        // No TCGplayer link: the card's Scryfall page.
        {"Dusk // Dawn",
         {edited("split_dusk_dawn_c19_63.json", {{"\"tcgplayer\":", "\"tcgplayer_gone\":"}})}},
        {"Austere Command",
         {edited("normal_named_fuzzy_aust_com_austere_command.json",
                 {{"\"usd_etched\": null", "\"usd_etched\": \"6.50\""}})}},
        // The card of that name and the reversible card whose faces carry it.
        {"Okaun, Eye of Chaos",
         {json(priced("Okaun, Eye of Chaos", "bbd", "0.39", "1.25")),
          indextest::fixture("reversible_card_okaun_sld_380.json")}},
    };
}

std::string listOf(const std::vector<std::string>& cards) {
    std::string body = R"({"object":"list","total_cards":)" + std::to_string(cards.size()) +
                       R"(,"has_more":false,"data":[)";
    for (std::size_t i = 0; i < cards.size(); ++i) body += (i == 0 ? "" : ",") + cards[i];
    return body + "]}";
}

class OffersTest : public testing::Test {
protected:
    void SetUp() override {
        if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
        cases_ = searchCases();
        // Every printing of every case in one default file, in the order of the cases.
        std::vector<std::string> objects;
        for (const auto& row : cases_) {
            objects.insert(objects.end(), row.Listed.begin(), row.Listed.end());
        }
        const auto path = dir_.Path() / "default-cards.json.gz";
        testsupport::WriteBytes(path, testsupport::Gzip(testsupport::BulkArray(objects)));
        auto built = cardsinfo::index::BuildCardIndex({path, {}});
        ASSERT_TRUE(built) << built.error().Reason;
        index_ = std::move(*built);
    }

    std::vector<CardPrice> searched(const std::string& name) {
        auto offers = testsupport::RunTask(context_, cardsinfo::GetScryfallPrices(scryfall_, name));
        EXPECT_TRUE(offers) << offers.error().message();
        return offers ? std::move(*offers) : std::vector<CardPrice>{};
    }

    std::vector<SearchCase> cases_;  // made once the fixtures are known to be there
    testsupport::ScopedTempDir dir_;
    std::shared_ptr<const cardsinfo::index::CardIndex> index_;
    const std::string caFile_ = fakes::TrustTestCa();  // before the client, which reads it
    boost::asio::io_context context_;
    fakes::FakeServer server_{{.Tls = true}};
    platform::http::Client http_{{.RequestTimeout = 5s}};
    platform::limits::Limiter limiter_{cardsinfo::ScryfallLimits(1ms, 1ms)};
    cardsinfo::Scryfall scryfall_{http_, limiter_, server_.Origin(), 20ms};
};

TEST_F(OffersTest, AreThoseOfTheSearchForTheSamePrintings) {
    for (const auto& row : cases_) {
        const std::string body = listOf(row.Listed);
        server_.SetHandler([body](const RecordedRequest&) { return Reply::Json(body); });
        const auto fromSearch = searched(row.CardName);
        EXPECT_FALSE(fromSearch.empty()) << row.CardName;
        const auto fromIndex = index_->Offers(row.CardName);
        ASSERT_TRUE(fromIndex) << row.CardName;
        EXPECT_EQ(*fromIndex, fromSearch) << row.CardName;
    }
    EXPECT_EQ(server_.RequestCount(), cases_.size());
    // Scryfall's exact names ignore letter case.
    EXPECT_EQ(index_->Offers("costly PLUNDER"), index_->Offers("Costly Plunder"));
}

// A name the index does not know is no list (the API may know a newer card); a name that gives
// no search term is the same empty list as the search's, which sends nothing.
TEST_F(OffersTest, UnknownNamesAndNamesThatCannotBeSearched) {
    EXPECT_FALSE(index_->Offers("Lightning Bolt"));
    for (const std::string name : {"Kongming, \"Sleeping Dragon\"", " | Back", ""}) {
        const auto fromIndex = index_->Offers(name);
        ASSERT_TRUE(fromIndex) << name;
        EXPECT_TRUE(fromIndex->empty());
        EXPECT_TRUE(searched(name).empty());
    }
    EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
