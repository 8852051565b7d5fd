#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cardsinfo/structs.hpp"

namespace caching {

// A price list as the text stored in Redis: "null" for no list, "[]" for an empty one, else
// [{"Name":…,"Price":…,"Link":…,"Edition":…},…] with no white space (strings as
// platform::json::AppendString writes them, prices as AppendNumber). A price that is not finite
// has no JSON form: the whole encoding fails and gives the empty text.
std::string EncodePrices(const std::optional<std::vector<cardsinfo::CardPrice>>& prices);

// The list that EncodePrices wrote. No list for "null", for the empty text and for any text that
// is not well-formed JSON over its whole length (RFC 8259, UTF-8 only, nothing after the value).
// Each array element yields one CardPrice; numbers read back to the identical double, strings
// unescaped. Texts of another shape are not ones this program wrote, and read as no list too:
// a top-level value other than an array or null, an element that is not an object, a member
// "Name", "Link" or "Edition" that is not a string or "Price" that is not a number within the
// range of a double, and values nested more than 32 levels deep. Within an element, keys are
// matched exactly (case-sensitively), in any order; unknown members are skipped, a missing or
// null member leaves its field at its default, and of a key given twice the last one counts.
std::optional<std::vector<cardsinfo::CardPrice>> DecodePrices(std::string_view text);

}  // namespace caching
