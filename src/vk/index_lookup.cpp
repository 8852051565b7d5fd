#include "vk/index_lookup.hpp"

#include <chrono>

#include "cardsinfo/index/current.hpp"
#include "platform/metrics/registry.hpp"

namespace vk::detail {

namespace {

using cardsinfo::index::Lookup;
using cardsinfo::index::Step;

constexpr const char* LOOKUPS = "cardbot_card_index_lookups_total";
constexpr const char* LOOKUPS_HELP =
    "Card lookups with the local card index on, by the index's step that answered (found or "
    "ambiguous), or api_fallback when the index could not tell and the API was asked, not_found "
    "when the API found no card either.";

struct Series {
    platform::metrics::Counter SetNumber{LOOKUPS, LOOKUPS_HELP, {{"step", "set_number"}}};
    platform::metrics::Counter Exact{LOOKUPS, LOOKUPS_HELP, {{"step", "exact"}}};
    platform::metrics::Counter Foreign{LOOKUPS, LOOKUPS_HELP, {{"step", "foreign"}}};
    platform::metrics::Counter Typo{LOOKUPS, LOOKUPS_HELP, {{"step", "typo"}}};
    platform::metrics::Counter Partial{LOOKUPS, LOOKUPS_HELP, {{"step", "partial"}}};
    platform::metrics::Counter Layout{LOOKUPS, LOOKUPS_HELP, {{"step", "layout"}}};
    platform::metrics::Counter ApiFallback{LOOKUPS, LOOKUPS_HELP, {{"step", "api_fallback"}}};
    platform::metrics::Counter NotFound{LOOKUPS, LOOKUPS_HELP, {{"step", "not_found"}}};

    const platform::metrics::Counter& of(Step step) const {
        switch (step) {
            case Step::SetNumber:
                return SetNumber;
            case Step::Exact:
                return Exact;
            case Step::Foreign:
                return Foreign;
            case Step::Misspelt:
                return Typo;
            case Step::Partial:
                return Partial;
            case Step::Layout:
                return Layout;
        }
        return Exact;
    }
};

// Made on first use, which RegisterIndexLookups makes come before serving.
const Series& series() {
    static const Series made;
    return made;
}

}  // namespace

Lookup lookUpInIndex(const Services& services, const Query& query) {
    if (services.CardIndex == nullptr) return {};
    const auto inUse = services.CardIndex->Get();
    if (!inUse) return {};
    if (query.What == Query::Kind::CardId) {
        return inUse->Index->FindPrinting(query.Set, query.Number);
    }
    return inUse->Index->FindName(query.Text);
}

void countIndexLookup(const Services& services, const Lookup& indexed) {
    if (services.CardIndex == nullptr || indexed.What == Lookup::Outcome::NotFound) return;
    series().of(indexed.By).Add();
}

void countIndexFallback(const Services& services, bool found) {
    if (services.CardIndex == nullptr) return;
    (found ? series().ApiFallback : series().NotFound).Add();
}

std::optional<std::vector<cardsinfo::CardPrice>> offersFromIndex(const Services& services,
                                                                 std::string_view cardName) {
    if (services.CardIndex == nullptr) return std::nullopt;
    const auto inUse = services.CardIndex->Get();
    if (!inUse || !cardsinfo::index::PricesFresh(*inUse, std::chrono::system_clock::now())) {
        return std::nullopt;
    }
    return inUse->Index->Offers(cardName);
}

}  // namespace vk::detail

namespace vk {

void RegisterIndexLookups() { detail::series(); }

}  // namespace vk
