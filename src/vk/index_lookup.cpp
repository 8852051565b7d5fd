/*
 * Answers card and price lookups from the local card index and counts which step of it answered. A
 * lookup takes the index in use at that moment, and gives an empty result when the index is off or
 * none is loaded yet. Counting is separate from looking up: one function counts the index's own
 * answers, the other what came of asking the API instead. Both share one set of counters, built
 * once per process.
 */
#include "vk/index_lookup.hpp"

#include <array>
#include <chrono>
#include <cstddef>

#include "cardsinfo/index/current.hpp"
#include "platform/metrics/registry.hpp"

namespace vk::detail {

namespace {

using cardsinfo::index::Lookup;
using cardsinfo::index::Step;
using cardsinfo::index::StepName;

constexpr const char* LOOKUPS = "cardbot_card_index_lookups_total";
constexpr const char* LOOKUPS_HELP =
    "Card lookups with the local card index on, by the index's step that answered (found or "
    "ambiguous), or api_fallback when the index could not tell and the API was asked, not_found "
    "when the API found no card either.";

// Step::Layout is the last step.
constexpr std::size_t STEPS = static_cast<std::size_t>(Step::Layout) + 1;

// The counter of one of the index's steps, labelled by its StepName.
platform::metrics::Counter stepCounter(Step step) {
    return platform::metrics::Counter(LOOKUPS, LOOKUPS_HELP, {{"step", StepName(step)}});
}

struct Series {
    // The order must follow the values of Step, because of() uses the step's value as the
    // position; a swapped pair would count under the wrong label.
    std::array<platform::metrics::Counter, STEPS> BySteps{
        stepCounter(Step::SetNumber), stepCounter(Step::Exact),   stepCounter(Step::Foreign),
        stepCounter(Step::Misspelt),  stepCounter(Step::Partial), stepCounter(Step::Layout)};
    platform::metrics::Counter ApiFallback{LOOKUPS, LOOKUPS_HELP, {{"step", "api_fallback"}}};
    platform::metrics::Counter NotFound{LOOKUPS, LOOKUPS_HELP, {{"step", "not_found"}}};

    const platform::metrics::Counter& of(Step step) const {
        return BySteps[static_cast<std::size_t>(step)];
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
    // Every kind but CardId is searched by its text as a name.
    if (query.What == Query::Kind::CardId) {
        return inUse->Index->FindPrinting(query.Set, query.Number);
    }
    return inUse->Index->FindName(query.Text);
}

void countIndexLookup(const Services& services, const Lookup& indexed) {
    // A NotFound is left to countIndexFallback, so that one lookup does not count twice.
    if (services.CardIndex == nullptr || indexed.What == Lookup::Outcome::NotFound) return;
    series().of(indexed.By).Add();
}

// `found` tells whether the API found the card. With the index on but not loaded yet, lookups
// still count here.
void countIndexFallback(const Services& services, bool found) {
    if (services.CardIndex == nullptr) return;
    (found ? series().ApiFallback : series().NotFound).Add();
}

std::optional<std::vector<cardsinfo::CardPrice>> offersFromIndex(const Services& services,
                                                                 std::string_view cardName) {
    if (services.CardIndex == nullptr) return std::nullopt;
    const auto inUse = services.CardIndex->Get();
    // The freshness check and the offers use the same `inUse`, so the prices returned are those
    // that were checked.
    if (!inUse || !cardsinfo::index::PricesFresh(*inUse, std::chrono::system_clock::now())) {
        return std::nullopt;
    }
    return inUse->Index->Offers(cardName);
}

}  // namespace vk::detail

namespace vk {

void RegisterIndexLookups() { detail::series(); }

}  // namespace vk
