#pragma once
// The name matcher of the local card index: exact keys, misspelt keys and partial names over the
// normalised names of every card.
//
// Written here rather than taken from a search library: the one in Debian that does spelling
// and partial words (Xapian) keeps an on-disk database with its own tokeniser, stemming and
// relevance model, while what members need is narrow and exact to state: a Damerau edit distance
// scaled to the name's length, faces and printed names ranked below a card's own name, and a
// refusal to guess when two cards are as close. That takes a few hundred lines over flat arrays,
// answers within microseconds (bench/card_index_bench measures it), and is immutable once built,
// so that lookups on every loop share it without a lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cardsinfo::index {

// Where a name of a card comes from, best first: when cards share a key, the better kind wins.
enum class NameKind : std::uint8_t {
    Name,         // the card's English name, all faces together
    Face,         // one face of a card with several ("Dusk" of "Dusk // Dawn")
    Printed,      // a foreign printing's printed name
    PrintedFace,  // one face of a foreign printing
};

// A name of a card as the matcher takes it: the key of NormalizeName, and the card it names (an
// index that the caller gives meaning to).
struct MatcherName {
    std::u32string Key;
    std::uint32_t Card = 0;
    NameKind Kind = NameKind::Name;
};

// What one step of matching found.
struct NameMatch {
    enum class Outcome : std::uint8_t { None, Found, Ambiguous };
    Outcome What = Outcome::None;
    // Found: the card. Ambiguous: the candidates, best first, at most the limit asked for.
    std::vector<std::uint32_t> Cards;
    // The kind of the name that matched the (first) card.
    NameKind Kind = NameKind::Name;
    // Partial: the first card has every word of the key as a whole word.
    bool WholeWords = false;
};

// The most edits a misspelt name may have from a key of this many code points: one, and two
// from eight on.
constexpr unsigned EditsAllowed(std::size_t keyLength) noexcept { return keyLength >= 8 ? 2 : 1; }

// The distance between two keys in edits (insert, delete or change a code point, or swap two
// neighbours: the optimal string alignment distance), or `limit` + 1 once it is more than
// `limit`.
unsigned EditDistance(std::u32string_view a, std::u32string_view b, unsigned limit);

class NameMatcher {
public:
    NameMatcher() = default;
    // `names` with empty keys dropped. `weight[card]` orders candidates that are otherwise
    // equal, higher first (the caller passes a card's printings: reprinted cards are the ones
    // asked about); cards beyond it weigh 0.
    NameMatcher(std::vector<MatcherName> names, std::vector<std::uint32_t> weight);

    // The cards whose key is `key`: Found when one card holds it with a better kind than any
    // other, else Ambiguous.
    NameMatch Exact(std::u32string_view key, std::size_t most) const;
    // The cards whose keys are within EditsAllowed(key length) of `key` and not equal to it:
    // Found when one card is closer than every other.
    NameMatch Misspelt(std::u32string_view key, std::size_t most) const;
    // The cards of which every word of `key` is a word, or (for a word of three or more code
    // points) the beginning of one, each a different word. Found when one card has more of the
    // words whole than any other; the candidates in order of that, then of the fewest words of
    // the name left over.
    NameMatch Partial(std::u32string_view key, std::size_t most) const;

    std::size_t Keys() const noexcept { return keys_.size(); }
    // Heap bytes the matcher holds (arrays and tables, not the allocator's overhead).
    std::size_t HeapBytes() const noexcept;

private:
    struct Key {
        std::uint32_t Begin = 0;  // in chars_
        std::uint32_t Size = 0;
        std::uint32_t Postings = 0;  // first in postings_; they run to the next key's
    };
    struct Posting {
        std::uint32_t Card = 0;
        NameKind Kind = NameKind::Name;
    };
    struct Word {
        std::uint32_t Begin = 0;  // in chars_
        std::uint32_t Size = 0;
        std::uint32_t Keys = 0;  // first in wordKeys_; they run to the next word's
    };
    // One shortened form of a key's beginning, for the misspelling search: see matcher.cpp.
    struct Deletion {
        std::uint32_t Hash = 0;
        std::uint32_t Key = 0;
        bool operator<(const Deletion& other) const noexcept {
            return Hash != other.Hash ? Hash < other.Hash : Key < other.Key;
        }
    };
    struct Candidate;

    std::u32string_view text(std::uint32_t begin, std::uint32_t size) const noexcept {
        return {chars_.data() + begin, size};
    }
    std::u32string_view keyText(std::uint32_t key) const noexcept {
        return text(keys_[key].Begin, keys_[key].Size);
    }
    std::uint32_t postingsEnd(std::uint32_t key) const noexcept;
    std::uint32_t wordKeysEnd(std::uint32_t word) const noexcept;
    // The words whose text begins with `prefix` (equals it, when `whole`): a range of words_.
    std::pair<std::uint32_t, std::uint32_t> wordsFor(std::u32string_view prefix, bool whole) const;
    NameMatch decide(std::vector<Candidate>& candidates, std::size_t most) const;

    std::vector<char32_t> chars_;  // every key and every word, back to back
    std::vector<Key> keys_;
    std::vector<Posting> postings_;
    std::unordered_map<std::u32string_view, std::uint32_t> exact_;  // views into chars_
    std::vector<Deletion> deletions_;                               // sorted
    std::vector<Word> words_;                                       // sorted by their text
    std::vector<std::uint32_t> wordKeys_;
    std::vector<std::uint32_t> weight_;
};

}  // namespace cardsinfo::index
