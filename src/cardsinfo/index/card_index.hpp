#pragma once
// The local card index: Scryfall's bulk data (default_cards, and optionally a file of foreign
// printings filtered out of all_cards) built into one immutable value that answers the card-name
// lookups and the Scryfall offers without a request. Built off the event loops; the caller swaps
// a new one in whole (a std::shared_ptr<const CardIndex>), and lookups never lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cardsinfo/index/bulk.hpp"
#include "cardsinfo/index/matcher.hpp"
#include "cardsinfo/structs.hpp"

namespace cardsinfo::index {

// Which lookup found a card, in the order they are tried.
enum class Step : std::uint8_t {
    SetNumber,  // "!s <set> <number>": the printing
    Exact,      // the card's English name, or a face's
    Foreign,    // a printed name of a configured language
    Misspelt,   // the closest name within a few edits
    Partial,    // a word or words of one card's name
    Layout,     // the text read in the other keyboard layout, then as above
};

// "set_number", "exact", "foreign", "typo", "partial", "layout": for labels of counters.
std::string_view StepName(Step step) noexcept;

// The answer of a lookup.
struct Lookup {
    enum class Outcome : std::uint8_t {
        NotFound,   // the index cannot tell: ask the API
        Found,      // CardName
        Ambiguous,  // Candidates
    };
    Outcome What = Outcome::NotFound;
    Step By = Step::Exact;  // the step that found it (Found, Ambiguous)
    // The card name exactly as Card::getName makes it from the card's "name" and "layout", as
    // the API lookup gives it.
    std::string CardName;
    // Card names, best first: at least two and at most MOST_CANDIDATES.
    std::vector<std::string> Candidates;
};

inline constexpr std::size_t MOST_CANDIDATES = 5;

class CardIndex {
public:
    // The printing with this set code (Unicode lower-cased here, as the API lookup sends it) and
    // this collector number (exactly as given), as Scryfall's /cards/{set}/{number} answers it:
    // Found by Step::SetNumber, or NotFound.
    Lookup FindPrinting(std::string_view set, std::string_view number) const;

    // The card a member's text names, trying in turn: an exact name (English, a face, or a
    // foreign printed name), a misspelt one, a partial one (but whole words of names as typed
    // come before a misspelling of another name); then the same in the other keyboard layout
    // unless an exact name was found as typed. What the other layout finds wins when it is an
    // exact name, or when nothing matched as typed. Ambiguous when the step that answers found
    // no clear best.
    Lookup FindName(std::string_view text) const;

    // The offers GetScryfallPrices gives for this card name from the same printings: the
    // printings of the default file (tokens, emblems and art cards aside) whose name, or a face's
    // name, is its search term but for letter case (as Scryfall's !"..." matches), in Scryfall's
    // order for order=usd (the lowest of a
    // printing's dollar prices first, printings without any last, ties in the file's order),
    // made into offers and sorted as ParseScryfallPrices does. An empty list, as there, when the
    // name gives no search term; nothing when no printing has that name: the API may know a
    // card newer than the file.
    std::optional<std::vector<CardPrice>> Offers(std::string_view cardName) const;

    std::size_t Printings() const noexcept { return printings_.size(); }  // of the default file
    std::size_t ForeignPrintings() const noexcept { return foreign_; }
    std::size_t Cards() const noexcept { return cards_.size(); }  // distinct names
    std::size_t NameKeys() const noexcept { return matcher_.Keys(); }
    // Heap bytes of the index's arrays and tables, the allocator's overhead aside.
    std::size_t HeapBytes() const noexcept;

private:
    friend class CardIndexBuilder;

    struct Text {
        std::uint32_t Begin = 0;  // in text_
        std::uint32_t Size = 0;
    };
    struct Printing {
        std::uint32_t Card = 0;
        Text Layout;  // this printing's own, which its card name is made of
        Text SetName;
        Text Link;
        double Usd = 0;  // 0: none
        double UsdFoil = 0;
        double UsdEtched = 0;
    };
    struct Card {
        Text Name;
        Text CardName;                // Card::getName of the name and the layout
        std::uint32_t Printings = 0;  // first in cardPrintings_; they run to the next card's
        bool Extra = true;            // every printing has an extra layout
    };

    std::string_view view(Text t) const noexcept { return {text_.data() + t.Begin, t.Size}; }
    std::string cardName(std::uint32_t card) const {
        return std::string(view(cards_[card].CardName));
    }
    Lookup asTyped(std::string_view text) const;
    Lookup answer(const NameMatch& match, Step by) const;

    std::string text_;  // every text of the index, back to back; interned where repeated
    std::vector<Printing> printings_;
    std::vector<Card> cards_;
    std::vector<std::uint32_t> cardPrintings_;
    std::size_t foreign_ = 0;
    // "<set>\0<number>" to a printing; views into text_.
    std::unordered_map<std::string_view, std::uint32_t> byNumber_;
    // A card's name and each face's name, lower-cased, to the card, for the offers; views into
    // text_.
    std::unordered_multimap<std::string_view, std::uint32_t> byName_;
    NameMatcher matcher_;
};

// Builds an index from the bulk files' bytes, fed as they are read: the default file first,
// then the foreign file if there is one. Each Feed and Finish refuses what BulkReader refuses,
// and what DecodeCardObject refuses of an element; a card object without a name is passed over.
// After a refusal the builder is of no use: start again with a new one.
class CardIndexBuilder {
public:
    CardIndexBuilder();
    ~CardIndexBuilder();
    CardIndexBuilder(const CardIndexBuilder&) = delete;
    CardIndexBuilder& operator=(const CardIndexBuilder&) = delete;

    // default_cards: every printing once, in English or in its one printed language. Refused
    // at the end also when it holds no card at all.
    BulkResult<> FeedDefault(std::string_view bytes);
    BulkResult<> FinishDefault();
    // Foreign printings (all_cards filtered to some languages): their printed names only, for
    // the lookups; English printings in it are passed over.
    BulkResult<> FeedForeign(std::string_view bytes);
    BulkResult<> FinishForeign();

    // The index of all that was fed (the default file must have finished).
    std::shared_ptr<const CardIndex> Build();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The files of an index on disk, each .json or .json.gz (told by its first bytes).
struct IndexFiles {
    std::filesystem::path DefaultCards;
    std::filesystem::path ForeignCards;  // empty: none
};

// The index of the files, read in one pass each, or a refusal naming the file and why. `stop`,
// when given, is looked at between pieces of the files: once it is set the build gives up
// (refused, "stopped").
BulkResult<std::shared_ptr<const CardIndex>> BuildCardIndex(
    const IndexFiles& files, const std::atomic<bool>* stop = nullptr);

}  // namespace cardsinfo::index
