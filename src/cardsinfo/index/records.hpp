#pragma once
// The members of Scryfall's card objects that the local card index keeps.

#include <string>
#include <string_view>
#include <vector>

#include "cardsinfo/index/bulk.hpp"

namespace cardsinfo::index {

struct CardFace {
    std::string Name;
    std::string PrintedName;  // foreign printings only
};

// One card object of a bulk file, as far as the lookups, the card name and the offers read it.
// Every member is a string as Scryfall writes it, "" when absent, null or of another type.
struct CardObject {
    std::string Object;  // "card"
    std::string Name;    // English, faces joined by " // "
    std::string Layout;
    std::string Lang;
    std::string PrintedName;  // foreign printings: the name printed on the card
    std::vector<CardFace> Faces;
    std::string Set;  // the set code, lower-case
    std::string CollectorNumber;
    std::string SetName;
    std::string ScryfallUri;
    std::string Tcgplayer;  // purchase_uris.tcgplayer
    std::string Usd;        // prices: decimal text
    std::string UsdFoil;
    std::string UsdEtched;
};

// Decodes one element of a bulk file into `card` (whose strings keep their storage from one card
// to the next). Refused: a text that is not one well-formed JSON object under the project's
// strict rules for Scryfall (UTF-8, exact keys, the whole text), and an object whose "object"
// is not "card".
BulkResult<> DecodeCardObject(std::string_view json, CardObject& card);

// Scryfall's layouts of what its searches leave out unless asked (tokens, emblems, the art
// cards): no card name of a member's is taken for one, and it has no offers.
bool IsExtraLayout(std::string_view layout) noexcept;

}  // namespace cardsinfo::index
