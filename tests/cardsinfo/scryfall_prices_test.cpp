// Scryfall as a price source, against a fake Scryfall over TLS: the search it sends, and the
// offers it makes of Scryfall's real card documents wrapped in a List object.
#include "cardsinfo/scryfall_prices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/limiter.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using cardsinfo::CardPrice;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using testsupport::PrintTo;
using namespace std::chrono_literals;

using Offers = platform::Result<std::vector<CardPrice>>;

// A card document of the shared fixtures, with each of `edits` (text, replacement) made once.
std::string card(const std::string& file,
                 const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    std::string text = testsupport::ReadFile(testsupport::Fixtures() + "/scryfall/" + file);
    EXPECT_FALSE(text.empty()) << file;
    for (const auto& [from, to] : edits) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << file << ": " << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// One page of search results, as Scryfall sends it: the cards in a List object.
std::string listOf(const std::vector<std::string>& cards) {
    std::string body = R"({"object":"list","total_cards":)" + std::to_string(cards.size()) +
                       R"(,"has_more":true,"next_page":"https://api.scryfall.com/x","data":[)";
    for (std::size_t i = 0; i < cards.size(); ++i) body += (i == 0 ? "" : ",") + cards[i];
    return body + "]}";
}

class ScryfallPricesTest : public testing::Test {
protected:
    Offers prices(std::string name) {
        return testsupport::RunTask(context_, cardsinfo::GetScryfallPrices(scryfall_, name));
    }

    const std::string caFile_ = fakes::TrustTestCa();  // first: the client below reads it
    asio::io_context context_;
    FakeServer server_{{.Tls = true}};
    platform::http::Client http_{{.RequestTimeout = 1s}};
    platform::limits::Limiter limiter_{cardsinfo::ScryfallLimits(1ms, 1ms)};
    cardsinfo::Scryfall scryfall_{http_, limiter_, server_.Origin(), 20ms};
};

// Every printing's usd, usd_foil and usd_etched price, lowest first, ties in Scryfall's order
// (Costly Plunder's foil before Delver's plain 0.45); printings without prices (Graf Rats of
// 2018 has no "prices" at all, Brisela and Okaun only nulls) give nothing; no TCGplayer link
// falls back to the card's Scryfall page. None of the real documents has an etched price, so
// Austere Command is given one.
TEST_F(ScryfallPricesTest, OffersOfEveryPrintingInPriceOrder) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    const std::string body = listOf({
        card("normal_cards_xln_96_costly_plunder.json"),
        card("meld_graf_rats_emn_91a_2018.json"),
        card("meld_result_brisela_voice_of_nightmares_2019.json"),
        card("transform_delver_of_secrets_isd_51_2023.json"),
        card("split_dusk_dawn_c19_63.json", {{"\"tcgplayer\":", "\"tcgplayer_gone\":"}}),
        card("normal_named_fuzzy_aust_com_austere_command.json",
             {{"\"usd_etched\": null", "\"usd_etched\": \"6.50\""}}),
        card("reversible_card_okaun_sld_380.json"),
        card("adventure_rimrock_knight_eld_137.json"),
    });
    server_.SetHandler([&](const RecordedRequest&) { return Reply::Json(body); });

    const auto offers = prices("Costly Plunder");
    ASSERT_TRUE(offers) << offers.error().message();
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].RequestLine(),
              "GET /cards/search?q=%21%22Costly+Plunder%22&unique=prints&order=usd&dir=asc "
              "HTTP/1.1");
    EXPECT_EQ(requests[0].Header("Accept"), "application/json;q=0.9,*/*;q=0.8");

    const auto tcg = [](const char* id) {
        return std::string("https://shop.tcgplayer.com/product/productsearch?id=") + id +
               "&utm_campaign=affiliate&utm_medium=api&utm_source=scryfall";
    };
    const std::string rimrock = "Rimrock Knight // Boulder Rush";
    const std::string delver = "Delver of Secrets // Insectile Aberration";
    const std::string delverLink =
        "https://www.tcgplayer.com/product/56246?page=1&utm_campaign=affiliate&utm_medium=api"
        "&utm_source=scryfall";
    const std::vector<CardPrice> want = {
        {rimrock, 0.04, tcg("199534"), "Throne of Eldraine"},
        {rimrock, 0.11, tcg("199534"), "Throne of Eldraine (foil)"},
        {"Costly Plunder", 0.20, tcg("145780"), "Ixalan"},
        {"Costly Plunder", 0.45, tcg("145780"), "Ixalan (foil)"},
        {delver, 0.45, delverLink, "Innistrad"},
        {"Dusk // Dawn", 0.57, "https://scryfall.com/card/c19/63/dusk-dawn?utm_source=api",
         "Commander 2019"},
        {"Austere Command", 2.91, tcg("226930"), "Commander Legends"},
        {"Austere Command", 3.17, tcg("226930"), "Commander Legends (foil)"},
        {delver, 4.82, delverLink, "Innistrad (foil)"},
        {"Austere Command", 6.50, tcg("226930"), "Commander Legends (etched)"},
    };
    EXPECT_EQ(*offers, want);
}

struct TermCase {
    const char* Name;
    std::string CardName;
    std::string Query;  // the q parameter sent; "" when nothing may be sent
};

// The store's term of the name (the front of a transform card), blanks at its ends removed,
// inside !"..." and escaped as a query component; a quote would end the exact name early.
const TermCase TERM_CASES[] = {
    {"TransformFront", "Delver of Secrets | Insectile Aberration", "%21%22Delver+of+Secrets%22"},
    {"BlanksAtTheEnds", "  Lightning Bolt  ", "%21%22Lightning+Bolt%22"},
    {"NonAscii", "J\xC3\xB6tun Grunt", "%21%22J%C3%B6tun+Grunt%22"},
    {"Delimiters", "Who/What/When/Where/Why", "%21%22Who%2FWhat%2FWhen%2FWhere%2FWhy%22"},
    {"Quote", "Kongming, \"Sleeping Dragon\"", ""},
    {"NoFront", " | Back", ""},
};

class Term : public ScryfallPricesTest, public testing::WithParamInterface<TermCase> {};

// Scryfall's real answer to a search that matches nothing: an empty list, like no term at all.
TEST_P(Term, SearchesTheExactNameOrNothing) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    const std::string none = card("error_404_not_found_search_no_results_2018.json");
    server_.SetHandler([&](const RecordedRequest&) { return Reply::Json(none, 404); });
    const auto offers = prices(GetParam().CardName);
    ASSERT_TRUE(offers) << offers.error().message();
    EXPECT_TRUE(offers->empty());
    const auto requests = server_.Requests();
    if (GetParam().Query.empty()) {
        EXPECT_TRUE(requests.empty());
    } else {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Target,
                  "/cards/search?q=" + GetParam().Query + "&unique=prints&order=usd&dir=asc");
    }
}

INSTANTIATE_TEST_SUITE_P(All, Term, testing::ValuesIn(TERM_CASES), testsupport::CaseName());

struct FailureCase {
    const char* Name;
    Reply Answer;
};

// Answers that give no list, as a failed store page does: only a 404 means "no such card".
const FailureCase FAILURE_CASES[] = {
    {"ServerError", Reply::Json(R"({"object":"error","code":"internal","status":500})", 500)},
    {"BadRequest",
     Reply::Json(R"({"object":"error","code":"bad_request","status":400,"details":"x"})", 400)},
    {"RefusedEveryTime", Reply::Json(R"({"object":"error","code":"rate_limited"})", 429)},
    {"ACardInsteadOfAList", Reply::Json(R"({"object":"card","name":"Costly Plunder"})")},
    {"ListWithoutData", Reply::Json(R"({"object":"list","has_more":false})")},
    {"DataThatIsNoArray", Reply::Json(R"({"object":"list","data":{}})")},
    {"DataWithoutTheListObject", Reply::Json(R"({"data":[]})")},
    {"TruncatedJson", Reply::Json(R"({"object":"list","data":[{"name":"Costly)")},
    {"HtmlPage", Reply::Text("<html><body>Service Unavailable</body></html>")},
    {"ClosedMidBody",
     Reply::Json(R"({"object":"list","data":[]})").WithAction(Reply::Mode::CloseMidBody)},
};

class Failure : public ScryfallPricesTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, GivesNoList) {
    server_.SetHandler([&](const RecordedRequest&) { return GetParam().Answer; });
    EXPECT_FALSE(prices("Costly Plunder"));
    EXPECT_GE(server_.RequestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, Failure, testing::ValuesIn(FAILURE_CASES), testsupport::CaseName());

TEST_F(ScryfallPricesTest, UnreachableServiceGivesNoList) {
    cardsinfo::Scryfall nowhere{http_, limiter_, "https://127.0.0.1:1"};
    EXPECT_FALSE(testsupport::RunTask(context_, cardsinfo::GetScryfallPrices(nowhere, "x")));
}

struct OfferCase {
    const char* Name;
    std::string Members;  // the card object's members but "name"
    std::optional<CardPrice> Want;
};

constexpr auto LINKS =
    R"("scryfall_uri":"https://scryfall.com/c","purchase_uris":{"tcgplayer":"https://tcg/p"})";

std::string pricedAt(const std::string& usd) {
    return R"("set_name":"Set","prices":{"usd":)" + usd + "}," + LINKS;
}

// One card's plain price in every form: Scryfall's decimal text reads, anything else leaves the
// offer out; so do an empty set name and the want of any link.
const OfferCase OFFER_CASES[] = {
    {"Decimal", pricedAt(R"("1.50")"), CardPrice{"C", 1.5, "https://tcg/p", "Set"}},
    {"Whole", pricedAt(R"("12")"), CardPrice{"C", 12, "https://tcg/p", "Set"}},
    {"Zero", pricedAt(R"("0.00")"), std::nullopt},
    {"Null", pricedAt("null"), std::nullopt},
    {"Number", pricedAt("1.5"), std::nullopt},
    {"Empty", pricedAt(R"("")"), std::nullopt},
    {"Negative", pricedAt(R"("-1.00")"), std::nullopt},
    {"Exponent", pricedAt(R"("1e2")"), std::nullopt},
    {"NoDigitsAfterThePoint", pricedAt(R"("1.")"), std::nullopt},
    {"NoDigitsBeforeThePoint", pricedAt(R"(".5")"), std::nullopt},
    {"Blank", pricedAt(R"(" 1")"), std::nullopt},
    {"Infinity", pricedAt(R"("inf")"), std::nullopt},
    {"Hexadecimal", pricedAt(R"("0x1p0")"), std::nullopt},
    {"Underscore", pricedAt(R"("1_0")"), std::nullopt},
    {"BeyondADouble", pricedAt("\"1" + std::string(400, '0') + "\""), std::nullopt},
    {"NoPricesMember", std::string(R"("set_name":"Set",)") + LINKS, std::nullopt},
    {"EmptySetName", R"("set_name":"","prices":{"usd":"1"},)" + std::string(LINKS), std::nullopt},
    {"NoSetName", R"("prices":{"usd":"1"},)" + std::string(LINKS), std::nullopt},
    {"ScryfallPageWithoutTcgplayer",
     R"("set_name":"Set","prices":{"usd":"1"},"scryfall_uri":"https://scryfall.com/c",)"
     R"("purchase_uris":{"cardmarket":"https://cm/p"})",
     CardPrice{"C", 1, "https://scryfall.com/c", "Set"}},
    {"EmptyTcgplayer",
     R"("set_name":"Set","prices":{"usd":"1"},"scryfall_uri":"https://scryfall.com/c",)"
     R"("purchase_uris":{"tcgplayer":""})",
     CardPrice{"C", 1, "https://scryfall.com/c", "Set"}},
    {"NoLink", R"("set_name":"Set","prices":{"usd":"1"})", std::nullopt},
};

class Offer : public testing::TestWithParam<OfferCase> {};

TEST_P(Offer, ComesOfAPriceWithASetAndALink) {
    const auto offers = cardsinfo::ParseScryfallPrices(R"({"object":"list","data":[{"name":"C",)" +
                                                       GetParam().Members + "}]}");
    ASSERT_TRUE(offers);
    if (GetParam().Want) {
        EXPECT_THAT(*offers, testing::ElementsAre(*GetParam().Want));
    } else {
        EXPECT_TRUE(offers->empty());
    }
}

INSTANTIATE_TEST_SUITE_P(All, Offer, testing::ValuesIn(OFFER_CASES), testsupport::CaseName());

}  // namespace
