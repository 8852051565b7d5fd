#include "caching/prices_codec.hpp"

#include <cstddef>

#include "platform/json/record.hpp"
#include "platform/json/writer.hpp"

namespace caching {

std::string EncodePrices(const std::optional<std::vector<cardsinfo::CardPrice>>& prices) {
    if (!prices) return "null";
    std::string out;
    // The keys and punctuation of one entry take 43 bytes; the texts dominate the rest.
    std::size_t estimate = 2;
    for (const auto& p : *prices) estimate += 64 + p.Name.size() + p.Link.size() + p.Edition.size();
    out.reserve(estimate);
    out += '[';
    for (const auto& p : *prices) {
        if (out.size() > 1) out += ',';
        out += "{\"Name\":";
        platform::json::AppendString(out, p.Name);
        out += ",\"Price\":";
        if (!platform::json::AppendNumber(out, p.Price)) return {};
        out += ",\"Link\":";
        platform::json::AppendString(out, p.Link);
        out += ",\"Edition\":";
        platform::json::AppendString(out, p.Edition);
        out += '}';
    }
    out += ']';
    return out;
}

namespace {

// The text is one this program wrote or foreign: one JSON text in UTF-8 and nothing else, keys
// exactly as EncodePrices writes them. Our texts nest two levels; the bound on nesting is the one
// the cache has always applied (Boost.JSON's default, when it read these texts).
constexpr platform::json::Rules PRICES_RULES{
    .ExactKeys = true, .WholeText = true, .StrictUtf8 = true, .MaxDepth = 32};

}  // namespace

std::optional<std::vector<cardsinfo::CardPrice>> DecodePrices(std::string_view text) {
    using platform::json::Member;
    using platform::json::Target;
    std::optional<std::vector<cardsinfo::CardPrice>> list;
    cardsinfo::CardPrice entry;  // each element is read here, then moved into the list
    const Member fields[] = {
        {"Name", Target::Text(entry.Name)},
        {"Price", Target::Double(entry.Price)},
        {"Link", Target::Text(entry.Link)},
        {"Edition", Target::Text(entry.Edition)},
    };
    // "null" leaves the list absent. A value of a foreign shape does not fit (a price beyond a
    // double among them), and such a text is not one this program wrote: no list either.
    const auto outcome =
        platform::json::Decode(text, Target::Records(list, entry, fields), PRICES_RULES);
    if (!outcome.Fitting) return std::nullopt;
    return list;
}

}  // namespace caching
