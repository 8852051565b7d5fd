#include "cardsinfo/index/matcher.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace cardsinfo::index {

namespace {

// Misspellings are found the way of symmetric deletion: two keys within k edits of each other
// have, among the forms of their beginnings with up to k code points deleted, one form in
// common (a change or a swap is undone by deleting the same code point on both sides, an
// inserted one by deleting it on one side and the last of the beginning on the other). So every
// key files the forms of its first PREFIX code points under a hash, and a query looks up the
// forms of its own beginning: a few dozen lookups instead of a distance to every key. Seven
// code points keep the table small (at most 29 forms a key) and the candidates few; each
// candidate is then measured in full.
constexpr std::size_t PREFIX = 7;
// A query or key longer than this is no card name that was misspelt: no distance is measured.
// The longest card names have about 140 code points.
constexpr std::size_t LONGEST = 200;
// A longer text is no partial name: nobody types nine words of a name and leaves one out.
constexpr std::size_t MOST_WORDS = 8;

std::uint32_t hashOf(const char32_t* text, std::size_t size) noexcept {
    std::uint32_t hash = 2166136261u;  // FNV-1a over the code points
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ static_cast<std::uint32_t>(text[i])) * 16777619u;
    }
    return (hash ^ static_cast<std::uint32_t>(size)) * 16777619u;
}

// Calls `each` with the hash of every form of the first PREFIX code points of `key` with up to
// `edits` (1 or 2) of them deleted, the undeleted form included; a form may come more than once.
template <class F>
void forEachDeletion(std::u32string_view key, unsigned edits, F each) {
    const std::size_t n = std::min(key.size(), PREFIX);
    std::array<char32_t, PREFIX> form{};
    each(hashOf(key.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t size = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (k != i) form[size++] = key[k];
        }
        each(hashOf(form.data(), size));
        if (edits < 2) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            size = 0;
            for (std::size_t k = 0; k < n; ++k) {
                if (k != i && k != j) form[size++] = key[k];
            }
            each(hashOf(form.data(), size));
        }
    }
}

using Words = boost::container::small_vector<std::u32string_view, 12>;

Words splitWords(std::u32string_view key) {
    Words words;
    std::size_t start = 0;
    while (start <= key.size()) {
        const auto blank = key.find(U' ', start);
        const auto end = blank == std::u32string_view::npos ? key.size() : blank;
        if (end > start) words.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Whether a query word may stand for the beginning of a longer word of a name: short ones would
// stand for too many.
bool matchesAsBeginning(std::u32string_view word) { return word.size() >= 3; }

}  // namespace

unsigned EditDistance(std::u32string_view a, std::u32string_view b, unsigned limit) {
    if (a.size() > b.size()) std::swap(a, b);
    if (b.size() - a.size() > limit) return limit + 1;
    if (b.size() > LONGEST + 8) return a == b ? 0 : limit + 1;
    // Three rows of the table: the one before the last (for swaps), the last, this one.
    std::array<unsigned, LONGEST + 9> rows[3];
    unsigned* before = rows[0].data();
    unsigned* last = rows[1].data();
    unsigned* row = rows[2].data();
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = static_cast<unsigned>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = static_cast<unsigned>(i);
        unsigned least = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const unsigned change = last[j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u);
            unsigned best = std::min({last[j] + 1, row[j - 1] + 1, change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                best = std::min(best, before[j - 2] + 1);
            }
            row[j] = best;
            least = std::min(least, best);
        }
        if (least > limit) return limit + 1;
        std::swap(before, last);
        std::swap(last, row);
    }
    return std::min(last[b.size()], limit + 1);
}

// One card as a step found it, better by a lower Rank; Rest, Kind and the card's weight (higher
// first) order candidates of one rank.
struct NameMatcher::Candidate {
    std::uint32_t Card = 0;
    std::uint32_t Rank = 0;
    std::uint32_t Rest = 0;
    NameKind Kind = NameKind::Name;
};

NameMatcher::NameMatcher(std::vector<MatcherName> names, std::vector<std::uint32_t> weight)
    : weight_(std::move(weight)) {
    std::erase_if(names, [](const MatcherName& name) { return name.Key.empty(); });
    std::sort(names.begin(), names.end(), [](const MatcherName& a, const MatcherName& b) {
        return std::tie(a.Key, a.Card, a.Kind) < std::tie(b.Key, b.Card, b.Kind);
    });
    std::size_t length = 0;
    for (const auto& name : names) length += name.Key.size();
    chars_.reserve(length);  // the views below point into it: it is never reallocated after this

    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& name = names[i];
        if (i == 0 || name.Key != names[i - 1].Key) {
            keys_.push_back({static_cast<std::uint32_t>(chars_.size()),
                             static_cast<std::uint32_t>(name.Key.size()),
                             static_cast<std::uint32_t>(postings_.size())});
            chars_.insert(chars_.end(), name.Key.begin(), name.Key.end());
        } else if (name.Card == names[i - 1].Card) {
            continue;  // the same card again under this key, of a kind no better
        }
        postings_.push_back({name.Card, name.Kind});
    }
    names.clear();
    names.shrink_to_fit();

    exact_.reserve(keys_.size());
    std::vector<std::pair<std::u32string_view, std::uint32_t>> wordOf;  // (word, key)
    for (std::uint32_t k = 0; k < keys_.size(); ++k) {
        const auto key = keyText(k);
        exact_.emplace(key, k);
        for (const auto word : splitWords(key)) wordOf.emplace_back(word, k);
        const unsigned edits = EditsAllowed(key.size());
        const auto first = deletions_.size();
        forEachDeletion(key, edits, [&](std::uint32_t hash) { deletions_.push_back({hash, k}); });
        std::sort(deletions_.begin() + static_cast<std::ptrdiff_t>(first), deletions_.end());
        deletions_.erase(
            std::unique(deletions_.begin() + static_cast<std::ptrdiff_t>(first), deletions_.end(),
                        [](const Deletion& a, const Deletion& b) { return a.Hash == b.Hash; }),
            deletions_.end());
    }
    std::sort(deletions_.begin(), deletions_.end());
    deletions_.shrink_to_fit();

    std::sort(wordOf.begin(), wordOf.end());
    for (std::size_t i = 0; i < wordOf.size(); ++i) {
        const auto& [word, key] = wordOf[i];
        if (i == 0 || word != wordOf[i - 1].first) {
            // The word's text is the first key's own: words are views into the keys.
            words_.push_back({static_cast<std::uint32_t>(word.data() - chars_.data()),
                              static_cast<std::uint32_t>(word.size()),
                              static_cast<std::uint32_t>(wordKeys_.size())});
        } else if (key == wordOf[i - 1].second) {
            continue;  // the word twice in one key
        }
        wordKeys_.push_back(key);
    }
    words_.shrink_to_fit();
    wordKeys_.shrink_to_fit();
}

std::uint32_t NameMatcher::postingsEnd(std::uint32_t key) const noexcept {
    return key + 1 < keys_.size() ? keys_[key + 1].Postings
                                  : static_cast<std::uint32_t>(postings_.size());
}

std::uint32_t NameMatcher::wordKeysEnd(std::uint32_t word) const noexcept {
    return word + 1 < words_.size() ? words_[word + 1].Keys
                                    : static_cast<std::uint32_t>(wordKeys_.size());
}

std::pair<std::uint32_t, std::uint32_t> NameMatcher::wordsFor(std::u32string_view prefix,
                                                              bool whole) const {
    const auto textOf = [this](const Word& w) { return text(w.Begin, w.Size); };
    const auto first =
        std::lower_bound(words_.begin(), words_.end(), prefix,
                         [&](const Word& w, std::u32string_view p) { return textOf(w) < p; });
    auto end = first;
    while (end != words_.end() &&
           (whole ? textOf(*end) == prefix : textOf(*end).starts_with(prefix))) {
        ++end;
    }
    return {static_cast<std::uint32_t>(first - words_.begin()),
            static_cast<std::uint32_t>(end - words_.begin())};
}

NameMatch NameMatcher::decide(std::vector<Candidate>& candidates, std::size_t most) const {
    NameMatch match;
    if (candidates.empty()) return match;
    const auto weightOf = [this](std::uint32_t card) {
        return card < weight_.size() ? weight_[card] : 0u;
    };
    // The best score of each card first, then the cards in order.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.Card, a.Rank, a.Rest, a.Kind) < std::tie(b.Card, b.Rank, b.Rest, b.Kind);
    });
    candidates.erase(
        std::unique(candidates.begin(), candidates.end(),
                    [](const Candidate& a, const Candidate& b) { return a.Card == b.Card; }),
        candidates.end());
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        const auto wa = weightOf(a.Card), wb = weightOf(b.Card);
        return std::tie(a.Rank, a.Rest, a.Kind, wb, a.Card) <
               std::tie(b.Rank, b.Rest, b.Kind, wa, b.Card);
    });
    // Rest orders the candidates but decides nothing: a name with fewer words left over is no
    // clearer a match ("abbot" is as much Abbot of Keral Keep as Hazduhr the Abbot).
    const bool clear = candidates.size() == 1 || candidates[0].Rank < candidates[1].Rank;
    match.What = clear ? NameMatch::Outcome::Found : NameMatch::Outcome::Ambiguous;
    match.Kind = candidates[0].Kind;
    const std::size_t keep = clear ? 1 : std::min(candidates.size(), most);
    for (std::size_t i = 0; i < keep; ++i) match.Cards.push_back(candidates[i].Card);
    return match;
}

NameMatch NameMatcher::Exact(std::u32string_view key, std::size_t most) const {
    const auto found = exact_.find(key);
    if (found == exact_.end()) return {};
    std::vector<Candidate> candidates;
    for (auto p = keys_[found->second].Postings; p < postingsEnd(found->second); ++p) {
        candidates.push_back({postings_[p].Card, static_cast<std::uint32_t>(postings_[p].Kind), 0,
                              postings_[p].Kind});
    }
    return decide(candidates, most);
}

NameMatch NameMatcher::Misspelt(std::u32string_view key, std::size_t most) const {
    if (key.empty() || key.size() > LONGEST) return {};
    // A key of eight code points or more may be two edits away from this one only when this one
    // has six or more.
    const unsigned edits = key.size() >= 6 ? 2 : 1;
    boost::container::small_vector<std::uint32_t, 128> found;
    forEachDeletion(key, edits, [&](std::uint32_t hash) {
        auto at = std::lower_bound(deletions_.begin(), deletions_.end(), Deletion{hash, 0});
        for (; at != deletions_.end() && at->Hash == hash; ++at) found.push_back(at->Key);
    });
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());

    std::vector<Candidate> candidates;
    for (const auto k : found) {
        const auto text = keyText(k);
        const unsigned allowed = EditsAllowed(text.size());
        const unsigned distance = EditDistance(key, text, allowed);
        if (distance == 0 || distance > allowed) continue;
        for (auto p = keys_[k].Postings; p < postingsEnd(k); ++p) {
            candidates.push_back({postings_[p].Card, distance, 0, postings_[p].Kind});
        }
    }
    return decide(candidates, most);
}

NameMatch NameMatcher::Partial(std::u32string_view key, std::size_t most) const {
    const Words query = splitWords(key);
    std::size_t letters = 0;
    for (const auto word : query) letters += word.size();
    if (query.empty() || query.size() > MOST_WORDS || letters < 3) return {};

    // The keys to look at: those of the query word that the fewest keys hold.
    std::pair<std::uint32_t, std::uint32_t> rarest{0, 0};
    std::size_t rarestKeys = std::numeric_limits<std::size_t>::max();
    for (const auto word : query) {
        const auto range = wordsFor(word, !matchesAsBeginning(word));
        const std::size_t count = range.first == range.second
                                      ? 0
                                      : wordKeysEnd(range.second - 1) - words_[range.first].Keys;
        if (count == 0) return {};
        if (count < rarestKeys) {
            rarestKeys = count;
            rarest = range;
        }
    }
    std::vector<std::uint32_t> keys(wordKeys_.begin() + words_[rarest.first].Keys,
                                    wordKeys_.begin() + wordKeysEnd(rarest.second - 1));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    std::vector<Candidate> candidates;
    for (const auto k : keys) {
        const Words words = splitWords(keyText(k));
        if (words.size() < query.size()) continue;
        boost::container::small_vector<bool, 12> used(words.size(), false);
        boost::container::small_vector<bool, MOST_WORDS> matched(query.size(), false);
        std::uint32_t whole = 0;
        // Whole words first, so that a beginning does not take the word another query word is.
        for (std::size_t q = 0; q < query.size(); ++q) {
            for (std::size_t w = 0; w < words.size(); ++w) {
                if (!used[w] && words[w] == query[q]) {
                    used[w] = matched[q] = true;
                    ++whole;
                    break;
                }
            }
        }
        bool all = true;
        for (std::size_t q = 0; q < query.size() && all; ++q) {
            if (matched[q]) continue;
            all = false;
            if (!matchesAsBeginning(query[q])) break;
            for (std::size_t w = 0; w < words.size(); ++w) {
                if (!used[w] && words[w].starts_with(query[q])) {
                    used[w] = all = true;
                    break;
                }
            }
        }
        if (!all) continue;
        const auto rest = static_cast<std::uint32_t>(words.size() - query.size());
        for (auto p = keys_[k].Postings; p < postingsEnd(k); ++p) {
            candidates.push_back({postings_[p].Card, static_cast<std::uint32_t>(MOST_WORDS) - whole,
                                  rest, postings_[p].Kind});
        }
    }
    NameMatch match = decide(candidates, most);
    match.WholeWords =
        match.What != NameMatch::Outcome::None &&
        std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
            return c.Card == match.Cards.front() && c.Rank == MOST_WORDS - query.size();
        });
    return match;
}

std::size_t NameMatcher::HeapBytes() const noexcept {
    // An unordered_map node holds the pair and a next pointer (and libstdc++ caches no hash for
    // this key type); the buckets are one pointer each.
    const std::size_t node = sizeof(void*) + sizeof(std::pair<std::u32string_view, std::uint32_t>);
    return chars_.capacity() * sizeof(char32_t) + keys_.capacity() * sizeof(Key) +
           postings_.capacity() * sizeof(Posting) + exact_.size() * node +
           exact_.bucket_count() * sizeof(void*) + deletions_.capacity() * sizeof(Deletion) +
           words_.capacity() * sizeof(Word) + wordKeys_.capacity() * sizeof(std::uint32_t) +
           weight_.capacity() * sizeof(std::uint32_t);
}

}  // namespace cardsinfo::index
