#include "cardsinfo/index/records.hpp"

#include "cardsinfo/scryfall_request.hpp"
#include "platform/json/record.hpp"

namespace cardsinfo::index {

namespace {

void clear(CardObject& card) {
    // clear() and not assignment: the strings keep their capacity for the next card.
    for (std::string* text : {&card.Object, &card.Name, &card.Layout, &card.Lang, &card.PrintedName,
                              &card.Set, &card.CollectorNumber, &card.SetName, &card.ScryfallUri,
                              &card.Tcgplayer, &card.Usd, &card.UsdFoil, &card.UsdEtched}) {
        text->clear();
    }
    card.Faces.clear();
}

}  // namespace

BulkResult<> DecodeCardObject(std::string_view json, CardObject& card) {
    using platform::json::Member;
    using platform::json::Target;
    clear(card);
    CardFace face;
    const Member faceMembers[] = {
        {"name", Target::Text(face.Name)},
        {"printed_name", Target::Text(face.PrintedName)},
    };
    const Member prices[] = {
        {"usd", Target::Text(card.Usd)},
        {"usd_foil", Target::Text(card.UsdFoil)},
        {"usd_etched", Target::Text(card.UsdEtched)},
    };
    const Member purchase[] = {{"tcgplayer", Target::Text(card.Tcgplayer)}};
    const Member members[] = {
        {"object", Target::Text(card.Object)},
        {"name", Target::Text(card.Name)},
        {"layout", Target::Text(card.Layout)},
        {"lang", Target::Text(card.Lang)},
        {"printed_name", Target::Text(card.PrintedName)},
        {"card_faces", Target::Records(card.Faces, face, faceMembers)},
        {"set", Target::Text(card.Set)},
        {"collector_number", Target::Text(card.CollectorNumber)},
        {"set_name", Target::Text(card.SetName)},
        {"scryfall_uri", Target::Text(card.ScryfallUri)},
        {"prices", Target::Record(prices)},
        {"purchase_uris", Target::Record(purchase)},
    };
    // A member of another type (a price as a number) leaves its field empty, as the search's
    // reader does; only the shape of the whole refuses.
    const auto outcome =
        platform::json::Decode(json, Target::Record(members), detail::SCRYFALL_JSON);
    if (!outcome.WellFormed) return Refusal{"not well-formed JSON"};
    if (card.Object != "card") {
        // Named in the reason, cut short: it comes from the file.
        return Refusal{card.Object.empty()
                           ? std::string("not a card object")
                           : "a \"" + card.Object.substr(0, 40) + "\" object, not a card"};
    }
    return {};
}

bool IsExtraLayout(std::string_view layout) noexcept {
    return layout == "token" || layout == "double_faced_token" || layout == "emblem" ||
           layout == "art_series";
}

}  // namespace cardsinfo::index
