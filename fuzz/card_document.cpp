// Card documents come from the card database over the network, so any bytes may arrive. Beyond
// not crashing: a body that yields a name is one complete JSON text, so whitespace after it
// changes nothing and anything else after it makes it yield nothing; and the same table under
// the same rules over Boost.JSON's parser (json_reference.cpp) gives the same card.
#include <cstdint>
#include <string>
#include <string_view>

#include "cardsinfo/names_internal.hpp"
#include "check.hpp"
#include "json_reference.hpp"

using fuzz::Check;

namespace {

// The card document's table and rules, as cardsinfo::detail::decodeCard states them.
cardsinfo::Card decodeByReference(std::string_view body, bool& conclusive) {
    using platform::json::Member;
    using platform::json::Target;
    cardsinfo::Card card;
    const Member document[] = {{"name", Target::Text(card.Name)},
                               {"layout", Target::Text(card.Layout)}};
    const platform::json::Rules rules{
        .ExactKeys = true, .WholeText = true, .StrictUtf8 = true, .MaxDepth = 10'000};
    if (!reference::Decode(body, Target::Record(document), rules, conclusive).WellFormed) return {};
    return card;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const cardsinfo::Card card = cardsinfo::detail::decodeCard(body);
    // "//" becomes "|" at most once: the display name is never longer.
    Check(card.getName().size() <= card.Name.size());

    bool conclusive = true;
    const cardsinfo::Card expected = decodeByReference(body, conclusive);
    Check(!conclusive || (card.Name == expected.Name && card.Layout == expected.Layout));

    if (card.Name.empty() && card.Layout.empty()) return 0;
    const cardsinfo::Card spaced = cardsinfo::detail::decodeCard(body + " \n");
    Check(spaced.Name == card.Name && spaced.Layout == card.Layout);
    const cardsinfo::Card trailed = cardsinfo::detail::decodeCard(body + "x");
    Check(trailed.Name.empty() && trailed.Layout.empty());
    return 0;
}
