// Card documents come from the card database over the network, so any bytes may arrive. Beyond
// not crashing: a body that yields a name is one complete JSON text, so whitespace after it
// changes nothing and anything else after it makes it yield nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "cardsinfo/names_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const cardsinfo::Card card = cardsinfo::detail::decodeCard(body);
    // "//" becomes "|" at most once: the display name is never longer.
    if (card.getName().size() > card.Name.size()) __builtin_trap();
    if (card.Name.empty() && card.Layout.empty()) return 0;
    const cardsinfo::Card spaced = cardsinfo::detail::decodeCard(body + " \n");
    if (spaced.Name != card.Name || spaced.Layout != card.Layout) __builtin_trap();
    const cardsinfo::Card trailed = cardsinfo::detail::decodeCard(body + "x");
    if (!trailed.Name.empty() || !trailed.Layout.empty()) __builtin_trap();
    return 0;
}
