#include "cardsinfo/names.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    // The targets below write straight into this object while the body is decoded, so a failed
    // decode returns a fresh Card instead of one that may be half filled.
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

bool isErrorObject(std::string_view body, std::string* type) {
    using platform::json::Member;
    using platform::json::Target;
    std::string object;
    std::string kind;
    const Member document[] = {{"object", Target::Text(object)}, {"type", Target::Text(kind)}};
    if (!platform::json::Decode(body, Target::Record(document), SCRYFALL_JSON).WellFormed ||
        object != "error") {
        return false;
    }
    if (type != nullptr) *type = std::move(kind);
    return true;
}

std::optional<std::vector<std::string>> decodeCatalog(std::string_view body) {
    using platform::json::Member;
    using platform::json::Target;
    std::string object;
    std::vector<std::string> names;  // each element as it stands in the body, then decoded
    const Member catalog[] = {{"object", Target::Text(object)}, {"data", Target::RawTexts(names)}};
    const auto read = platform::json::Decode(body, Target::Record(catalog), SCRYFALL_JSON);
    if (!read.Fitting || object != "catalog") return std::nullopt;
    for (auto& name : names) {
        std::string text;
        // A name that is no string would leave a hole in Scryfall's order: no catalog then.
        if (!platform::json::Decode(name, Target::Text(text), SCRYFALL_JSON).Fitting) {
            return std::nullopt;
        }
        name = std::move(text);
    }
    return names;
}

}  // namespace detail

namespace {

// What one answer to a card lookup says: the name, or why there is none; and whether Scryfall's
// "no such card" was in truth "too many cards match".
struct CardAnswer {
    platform::Result<std::string> Name = platform::Errc::NotFound;
    bool Ambiguous = false;
};

CardAnswer readCardAnswer(const platform::Result<platform::http::Response>& response) {
    if (!response) return {response.error()};
    std::string name = detail::decodeCard(response->Body).getName();
    if (!name.empty()) return {std::move(name)};
    // Only Scryfall's own word that the card does not exist is final (the name cache keeps it);
    // a 429, a 5xx or a proxy's page says nothing about the card.
    std::string type;
    if (response->Status == 404 && detail::isErrorObject(response->Body, &type)) {
        return {platform::Errc::NotFound, type == "ambiguous"};
    }
    return {platform::Errc::Parse};
}

}  // namespace

CardLookup CardLookup::Of(const platform::Result<std::string>& name) {
    if (name) return Found(*name);
    if (name.error() == platform::Errc::NotFound) return {};
    return {Outcome::Unavailable, {}, {}};
}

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
    co_return readCardAnswer(response).Name;
}

boost::asio::awaitable<platform::Result<std::string>> LookUpNameByCardId(const Scryfall& scryfall,
                                                                         std::string set,
                                                                         std::string number) {
    // Set "M10" with number "146" gives Api + "/cards/m10/146"; escaping keeps a "/" inside either
    // part from adding a path segment.
    std::string url = scryfall.Api + "/cards/" +
                      platform::text::EscapePathSegment(platform::text::ToLowerSimple(set)) + "/" +
                      platform::text::EscapePathSegment(number);
    co_return co_await LookUpCardByUrl(scryfall, std::move(url));
}

boost::asio::awaitable<platform::Result<std::string>> LookUpOriginalName(const Scryfall& scryfall,
                                                                         std::string name) {
    // Escaping keeps a "&" or "#" in the typed name from ending the fuzzy value early.
    std::string url = scryfall.Api + "/cards/named?fuzzy=" + platform::text::EscapeQuery(name);
    co_return co_await LookUpCardByUrl(scryfall, std::move(url));
}

boost::asio::awaitable<CardLookup> FindCardByName(const Scryfall& scryfall, std::string text) {
    std::string url = scryfall.Api + "/cards/named?fuzzy=" + platform::text::EscapeQuery(text);
    const auto response = co_await detail::getFromScryfall(scryfall, std::move(url));
    CardAnswer answer = readCardAnswer(response);
    if (!answer.Ambiguous) co_return CardLookup::Of(answer.Name);
    // Scryfall's fuzzy search does not say which cards it found; its autocomplete gives names
    // that begin with (or hold) the text, which is what a member who typed a part of a name
    // needs.
    auto names = co_await SuggestNames(scryfall, std::move(text));
    co_return CardLookup::Ambiguous(names ? std::move(*names) : std::vector<std::string>());
}

boost::asio::awaitable<CardLookup> FindCardById(const Scryfall& scryfall, std::string set,
                                                std::string number) {
    const auto name = co_await LookUpNameByCardId(scryfall, std::move(set), std::move(number));
    co_return CardLookup::Of(name);
}

boost::asio::awaitable<platform::Result<std::vector<std::string>>> SuggestNames(
    const Scryfall& scryfall, std::string text) {
    std::string url = scryfall.Api + "/cards/autocomplete?q=" + platform::text::EscapeQuery(text);
    const auto response = co_await detail::getFromScryfall(scryfall, std::move(url));
    if (!response) co_return response.error();
    auto names = detail::decodeCatalog(response->Body);
    if (!names) co_return platform::Errc::Parse;
    std::erase(*names, std::string());
    if (names->size() > CardLookup::MOST_SUGGESTIONS) names->resize(CardLookup::MOST_SUGGESTIONS);
    co_return std::move(*names);
}

boost::asio::awaitable<std::string> GetCardByUrl(const Scryfall& scryfall, std::string url) {
    auto name = co_await LookUpCardByUrl(scryfall, std::move(url));
    // An empty result cannot tell a missing card from a failed request; a caller that needs the
    // difference has to use LookUpCardByUrl.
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
