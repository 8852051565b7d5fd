#include "cardsinfo/names.hpp"

#include <utility>

#include "cardsinfo/names_internal.hpp"
#include "cardsinfo/scryfall_request.hpp"
#include "platform/json/record.hpp"
#include "platform/limits/required.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/lower.hpp"

namespace cardsinfo {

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
    if (!platform::json::Decode(body, Target::Record(document), SCRYFALL_JSON).WellFormed)
        return {};
    return card;
}

bool isErrorObject(std::string_view body) {
    using platform::json::Member;
    using platform::json::Target;
    std::string object;
    const Member document[] = {{"object", Target::Text(object)}};
    return platform::json::Decode(body, Target::Record(document), SCRYFALL_JSON).WellFormed &&
           object == "error";
}

}  // namespace detail

Scryfall::Scryfall(platform::http::Client& http, platform::limits::Limiter& limits, std::string api,
                   std::chrono::milliseconds holdAfter429)
    : Http(http),
      Api(std::move(api)),
      HoldAfter429(holdAfter429),
      limiter_(&limits),
      every_(platform::limits::RequireLimits(limits, {SCRYFALL_LIMIT}, "the Scryfall client")),
      search_(platform::limits::RequireLimits(limits, {SCRYFALL_LIMIT, SCRYFALL_SEARCH_LIMIT},
                                              "the Scryfall client")) {}

std::vector<platform::limits::LimitRule> ScryfallLimits(std::chrono::milliseconds every,
                                                        std::chrono::milliseconds search) {
    return {{std::string(SCRYFALL_LIMIT), every}, {std::string(SCRYFALL_SEARCH_LIMIT), search}};
}

boost::asio::awaitable<platform::Result<std::string>> LookUpCardByUrl(const Scryfall& scryfall,
                                                                      std::string url) {
    const auto response = co_await detail::getFromScryfall(scryfall, std::move(url));
    if (!response) co_return response.error();
    std::string name = detail::decodeCard(response->Body).getName();
    if (!name.empty()) co_return name;
    // Only Scryfall's own word that the card does not exist is final (the name cache keeps it);
    // a 429, a 5xx or a proxy's page says nothing about the card.
    if (response->Status == 404 && detail::isErrorObject(response->Body)) {
        co_return platform::Errc::NotFound;
    }
    co_return platform::Errc::Parse;
}

boost::asio::awaitable<platform::Result<std::string>> LookUpNameByCardId(const Scryfall& scryfall,
                                                                         std::string set,
                                                                         std::string number) {
    std::string url = scryfall.Api + "/cards/" +
                      platform::text::EscapePathSegment(platform::text::ToLowerSimple(set)) + "/" +
                      platform::text::EscapePathSegment(number);
    co_return co_await LookUpCardByUrl(scryfall, std::move(url));
}

boost::asio::awaitable<platform::Result<std::string>> LookUpOriginalName(const Scryfall& scryfall,
                                                                         std::string name) {
    std::string url = scryfall.Api + "/cards/named?fuzzy=" + platform::text::EscapeQuery(name);
    co_return co_await LookUpCardByUrl(scryfall, std::move(url));
}

boost::asio::awaitable<std::string> GetCardByUrl(const Scryfall& scryfall, std::string url) {
    auto name = co_await LookUpCardByUrl(scryfall, std::move(url));
    co_return name ? std::move(*name) : std::string();
}

boost::asio::awaitable<std::string> GetNameByCardId(const Scryfall& scryfall, std::string set,
                                                    std::string number) {
    auto name = co_await LookUpNameByCardId(scryfall, std::move(set), std::move(number));
    co_return name ? std::move(*name) : std::string();
}

boost::asio::awaitable<std::string> GetOriginalName(const Scryfall& scryfall, std::string name) {
    auto found = co_await LookUpOriginalName(scryfall, std::move(name));
    co_return found ? std::move(*found) : std::string();
}

}  // namespace cardsinfo
