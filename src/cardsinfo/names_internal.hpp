#pragma once

#include <string_view>

#include "cardsinfo/structs.hpp"

namespace cardsinfo::detail {

// A card document's two members: of a body that is exactly one well-formed JSON text (RFC 8259,
// UTF-8 only, nested at most 10,000 levels deep) whose top level is an object, the top-level
// "name" and "layout", keys matched exactly, when their values are strings (a later duplicate
// string wins; a non-string value leaves the field as it was). Any other body gives an empty
// Card, even when a "name" came before the fault.
Card decodeCard(std::string_view body);

// Whether the body is, under the same rules, an object whose top-level "object" is the string
// "error": one of Scryfall's error objects.
bool isErrorObject(std::string_view body);

}  // namespace cardsinfo::detail
