// The one I/O step of the scraper, kept apart from the parsing in scgprices.cpp so that the
// parsing (and its tests, fuzzers and benchmark) links without the HTTP client.
#include <chrono>
#include <string>
#include <utility>

#include "cardsinfo/scgprices.hpp"
#include "cardsinfo/scgprices_internal.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/notes/sink.hpp"
#include "platform/offload.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/numbers.hpp"

namespace cardsinfo {

namespace {

const platform::http::RequestMetrics storeRequests("store");

// Counted whether or not a note goes out: every card then gets such a page, and the alert on it
// reads this.
const platform::metrics::Counter PAGES_WITHOUT_ROWS(
    "cardbot_store_pages_without_rows_total",
    "Store pages that loaded and held no result row at all: the store's layout may have changed.");

struct Parsed {
    platform::Result<std::vector<CardPrice>> Offers;
    bool NoRows = false;  // the page parsed and holds no result row at all
};

// The parse step as one movable callable that owns the page, for the parser pool: ParseSCGPage,
// with the rows counted: a page without rows is how a new layout of the store shows (as the
// redesign of 2019 did), unlike one whose rows hold no offer.
struct ParsePage {
    std::string Body;
    std::string ContentType;
    Parsed operator()() {
        std::size_t rows = 0;
        Parsed parsed{
            detail::parsePage(std::move(Body), ContentType, platform::html::ParseLimits{}, &rows)};
        parsed.NoRows = parsed.Offers && rows == 0;
        return parsed;
    }
};

// The note of a page without rows: once an hour at most, since every card then gets such a page.
constexpr platform::notes::Source STORE_NOTES{"[cardbot-store]", std::chrono::hours(1)};

void noteNoRows(const Store& store, std::string_view term) {
    if (store.Notes == nullptr) return;
    store.Notes->Note(STORE_NOTES, 0, [&](std::string& note, std::uint64_t heldBack) {
        note.append("the store's results page for \"");
        platform::text::AppendPrintable(note, term);
        note.append(
            "\" holds no result rows at all: its layout may have changed, and every card gets 0 "
            "offers; CARDBOT_PRICES=store,scryfall (or scryfall) takes prices from Scryfall");
        if (heldBack > 0) {
            note.append(" (pages without rows since the last note: ");
            platform::text::AppendDecimal(note, heldBack);
            note.append(")");
        }
    });
}

}  // namespace

boost::asio::awaitable<platform::Result<std::vector<CardPrice>>> GetSCGPrices(const Store& store,
                                                                              std::string name) {
    const std::string term = detail::preprocessNameForSearch(name);
    platform::http::Request request;
    request.Url = detail::getSCGUrl(store.Base, term);
    request.Metrics = &storeRequests;
    // The client bounds the whole transfer (ClientOptions::RequestTimeout); past it the load
    // fails with Timeout.
    auto response = co_await store.Http.Get(std::move(request));
    if (!response) co_return response.error();
    ParsePage parse{std::move(response->Body), response->Header("Content-Type")};
    auto parsed = co_await platform::RunOn(store.Parser, std::move(parse));
    if (parsed.NoRows) {
        PAGES_WITHOUT_ROWS.Add();
        noteNoRows(store, term);
    }
    co_return std::move(parsed.Offers);
}

}  // namespace cardsinfo
