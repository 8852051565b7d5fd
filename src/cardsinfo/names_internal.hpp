#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cardsinfo/structs.hpp"

namespace cardsinfo::detail {

// A card document's two members: of a body that is exactly one well-formed JSON text (RFC 8259,
// UTF-8 only, nested at most 10,000 levels deep) whose top level is an object, the top-level
// "name" and "layout", keys matched exactly, when their values are strings (a later duplicate
// string wins; a non-string value leaves the field as it was). Any other body gives an empty
// Card, even when a "name" came before the fault.
Card decodeCard(std::string_view body);

// Whether the body is, under the same rules, an object whose top-level "object" is the string
// "error": one of Scryfall's error objects; with `type`, its "type" (absent: "") goes there.
bool isErrorObject(std::string_view body, std::string* type = nullptr);

// The names of a Catalog object under the same rules: its "data" when its "object" is
// "catalog" and "data" is a list of strings only; nothing for any other body.
std::optional<std::vector<std::string>> decodeCatalog(std::string_view body);

}  // namespace cardsinfo::detail
