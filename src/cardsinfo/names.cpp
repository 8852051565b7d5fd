#include "cardsinfo/names.hpp"

#include "cardsinfo/names_internal.hpp"
#include "platform/http_client/client.hpp"
#include "platform/json/record.hpp"
#include "platform/limits/pacer.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/lower.hpp"

namespace cardsinfo {

namespace {

// Scryfall refuses requests that lack an Accept header (and a User-Agent, which the client sends
// on every request).
constexpr const char* ACCEPT = "Accept: application/json;q=0.9,*/*;q=0.8";

// A card document as the card lookup has always read it: one JSON text in UTF-8 and nothing
// else, its keys exactly as written. Scryfall's documents nest a few levels; the bound on
// nesting is the one the lookup has always had, so a deeper body still gives no card.
constexpr platform::json::Rules CARD_RULES{
    .ExactKeys = true, .WholeText = true, .StrictUtf8 = true, .MaxDepth = 10'000};

}  // namespace

namespace detail {

Card decodeCard(std::string_view body) {
    using platform::json::Member;
    using platform::json::Target;
    Card card;
    // Only the top level: the faces and related parts of a card carry names of their own.
    const Member document[] = {
        {"name", Target::Text(card.Name)},
        {"layout", Target::Text(card.Layout)},
    };
    // A value of another type leaves its field as it was, so Fitting does not matter here.
    if (!platform::json::Decode(body, Target::Record(document), CARD_RULES).WellFormed) return {};
    return card;
}

}  // namespace detail

boost::asio::awaitable<std::string> GetCardByUrl(const Scryfall& scryfall, std::string url) {
    co_await scryfall.Pace.Wait();
    platform::http::Request request{std::move(url), {ACCEPT}, false};
    auto response = co_await scryfall.Http.Get(std::move(request));
    if (!response) co_return std::string();
    co_return detail::decodeCard(response->Body).getName();
}

boost::asio::awaitable<std::string> GetNameByCardId(const Scryfall& scryfall, std::string set,
                                                    std::string number) {
    std::string url = scryfall.Api + "/cards/" +
                      platform::text::EscapePathSegment(platform::text::ToLowerSimple(set)) + "/" +
                      platform::text::EscapePathSegment(number);
    co_return co_await GetCardByUrl(scryfall, std::move(url));
}

boost::asio::awaitable<std::string> GetOriginalName(const Scryfall& scryfall, std::string name) {
    std::string url = scryfall.Api + "/cards/named?fuzzy=" + platform::text::EscapeQuery(name);
    co_return co_await GetCardByUrl(scryfall, std::move(url));
}

}  // namespace cardsinfo
