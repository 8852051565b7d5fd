#pragma once
// The card index the lookups use now: none until the first build, then each new one swapped in
// whole. Every loop reads it; the keeper (keeper.hpp), or a test, sets it.

#include <chrono>
#include <memory>
#include <mutex>

#include "cardsinfo/index/card_index.hpp"

namespace cardsinfo::index {

// An index with the date of the default file it was built from.
struct IndexInUse {
    std::shared_ptr<const CardIndex> Index;  // never null
    // default_cards' updated_at: its prices are Scryfall's of that day.
    std::chrono::system_clock::time_point UpdatedAt;
};

// Prices of a file older than this are not used: Scryfall builds its files twice a day, so a file
// that old means that fetching has failed for a day and more, and the API's prices are newer.
inline constexpr std::chrono::hours FRESH_PRICES{36};

// Whether the index's prices may answer at `now`.
inline bool PricesFresh(const IndexInUse& inUse,
                        std::chrono::system_clock::time_point now) noexcept {
    return now - inUse.UpdatedAt <= FRESH_PRICES;
}

// Safe for concurrent use: a lookup takes the index under a short lock (a shared_ptr copy) and
// keeps it for as long as it needs, so a swap never waits for lookups nor they for a build.
class CurrentIndex {
public:
    // The index in use, or null before the first.
    std::shared_ptr<const IndexInUse> Get() const {
        std::lock_guard lock(mutex_);
        return inUse_;
    }
    void Set(std::shared_ptr<const IndexInUse> inUse) {
        std::lock_guard lock(mutex_);
        inUse_.swap(inUse);
        // The old one is freed outside the lock (when no lookup holds it any more).
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const IndexInUse> inUse_;
};

}  // namespace cardsinfo::index
