/*
 * Builds an in-memory card index from the bulk files and answers from it: a card by typed name, a
 * card by set and number, and the price offers of a card. While the files are read, the builder
 * collects cards, printings and foreign names; build() then derives the lookup tables and hands
 * the index out as const. Cards and printings refer to each other by their position in vectors,
 * and texts are offsets into one shared buffer. The maps hold views into that buffer, so they are
 * filled only once it has stopped growing.
 */
#include "cardsinfo/index/card_index.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "cardsinfo/index/keyboard.hpp"
#include "cardsinfo/index/normalize.hpp"
#include "cardsinfo/index/records.hpp"
#include "cardsinfo/scryfall_prices_internal.hpp"
#include "platform/text/lower.hpp"

namespace cardsinfo::index {

namespace {

constexpr std::string_view FACE_SEPARATOR = " // ";

// The faces of a card: its card_faces' names, else the parts of its name between " // ".
std::vector<std::string> facesOf(const CardObject& card) {
    std::vector<std::string> faces;
    for (const auto& face : card.Faces) {
        if (!face.Name.empty()) faces.push_back(face.Name);
    }
    if (faces.empty() && card.Name.find(FACE_SEPARATOR) != std::string::npos) {
        std::string_view rest = card.Name;
        // "Fire // Ice" yields "Fire", then "Ice": when no separator is left, `at` is npos, substr
        // takes the whole rest and the loop ends.
        for (auto at = rest.find(FACE_SEPARATOR);; at = rest.find(FACE_SEPARATOR)) {
            faces.emplace_back(rest.substr(0, at));
            if (at == std::string_view::npos) break;
            rest.remove_prefix(at + FACE_SEPARATOR.size());
        }
    }
    // Sorting brings equal names together, which unique needs to drop the repeats.
    std::sort(faces.begin(), faces.end());
    faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
    std::erase(faces, card.Name);  // a face named as the card is no other name of it
    return faces;
}

// The lowest of a printing's dollar prices, by which Scryfall orders a search for order=usd;
// those without any price come last.
double priceOrder(double usd, double foil, double etched) {
    double lowest = std::numeric_limits<double>::infinity();
    for (const double price : {usd, foil, etched}) {
        // A price of 0 means there is none, so it must not win as the lowest: 0, 2.5 and 4 give
        // 2.5. With three zeros the result stays infinite and sorts last.
        if (price != 0) lowest = std::min(lowest, price);
    }
    return lowest;
}

}  // namespace

std::string_view StepName(Step step) noexcept {
    switch (step) {
        case Step::SetNumber:
            return "set_number";
        case Step::Exact:
            return "exact";
        case Step::Foreign:
            return "foreign";
        case Step::Misspelt:
            return "typo";
        case Step::Partial:
            return "partial";
        case Step::Layout:
            return "layout";
    }
    return "unknown";
}

Lookup CardIndex::FindPrinting(std::string_view set, std::string_view number) const {
    std::string key = platform::text::ToLowerSimple(set);
    // The same form as the keys addDefault stores. The NUL keeps set "m1" number "23" apart from
    // set "m12" number "3", which would both read "m123". Only the set is lower-cased; the number
    // must match exactly.
    key.push_back('\0');
    key.append(number);
    const auto found = byNumber_.find(key);
    if (found == byNumber_.end()) return {};
    const Printing& printing = printings_[found->second];
    // The name is worked out with the layout of the very printing found, whereas the CardName
    // stored by build() uses the layout kept in the card's draft.
    const cardsinfo::Card card{std::string(view(cards_[printing.Card].Name)),
                               std::string(view(printing.Layout))};
    Lookup lookup;
    lookup.What = Lookup::Outcome::Found;
    lookup.By = Step::SetNumber;
    lookup.CardName = card.getName();
    return lookup;
}

// Turns a matcher's result into a Lookup marked with the step that gave it. Only an ambiguous
// match fills Candidates, only a single one fills CardName; with no match both stay empty.
Lookup CardIndex::answer(const NameMatch& match, Step by) const {
    Lookup lookup;
    lookup.By = by;
    if (match.What == NameMatch::Outcome::Found) {
        lookup.What = Lookup::Outcome::Found;
        lookup.CardName = cardName(match.Cards.front());
    } else if (match.What == NameMatch::Outcome::Ambiguous) {
        lookup.What = Lookup::Outcome::Ambiguous;
        for (const auto card : match.Cards) lookup.Candidates.push_back(cardName(card));
    }
    return lookup;
}

Lookup CardIndex::asTyped(std::string_view text) const {
    const std::u32string key = NormalizeName(text);
    // A text of which normalization leaves nothing matches no card, so the matcher is not asked.
    if (key.empty()) return {};
    const NameMatch exact = matcher_.Exact(key, MOST_CANDIDATES);
    if (exact.What != NameMatch::Outcome::None) {
        // A hit on a name printed on a foreign card is reported as Foreign, one on the card's own
        // name or a face of it as Exact.
        const bool printed = exact.Kind == NameKind::Printed || exact.Kind == NameKind::PrintedFace;
        return answer(exact, printed ? Step::Foreign : Step::Exact);
    }
    const NameMatch misspelt = matcher_.Misspelt(key, MOST_CANDIDATES);
    const NameMatch partial = matcher_.Partial(key, MOST_CANDIDATES);
    // Whole words of a card's name are that card ("treason" is Act of Treason) rather than a
    // misspelling of another ("Reason"): the words are there as typed. So are whole words of
    // several cards' names, which leave the choice among those cards.
    if (partial.What != NameMatch::Outcome::None && partial.WholeWords) {
        return answer(partial, Step::Partial);
    }
    // After whole words, a single card goes before a choice of several, and at equal certainty a
    // misspelling goes before a partial name. So one partial match beats three misspelt ones. The
    // last return also serves when nothing matched at all.
    if (misspelt.What == NameMatch::Outcome::Found) return answer(misspelt, Step::Misspelt);
    if (partial.What == NameMatch::Outcome::Found) return answer(partial, Step::Partial);
    if (misspelt.What == NameMatch::Outcome::Ambiguous) return answer(misspelt, Step::Misspelt);
    return answer(partial, Step::Partial);
}

// Tries the text as typed and, unless that is an exact name, once more as if typed on the other
// keyboard layout.
Lookup CardIndex::FindName(std::string_view text) const {
    Lookup typed = asTyped(text);
    const auto exact = [](const Lookup& l) {
        return l.What == Lookup::Outcome::Found && (l.By == Step::Exact || l.By == Step::Foreign);
    };
    if (exact(typed)) return typed;
    const auto other = SwitchKeyboardLayout(text);
    if (!other) return typed;
    Lookup switched = asTyped(*other);
    // An exact name in the other layout is what was meant over a near one as typed ("Vtx" is
    // "Меч" typed on the English keys more likely than a misspelt "Vex"); anything less is taken
    // only when nothing matched as typed.
    const bool taken = exact(switched) || typed.What == Lookup::Outcome::NotFound;
    if (!taken) return typed;
    // Replaces the step asTyped found, so the caller learns that the layout was switched but not
    // whether the switched text matched exactly.
    switched.By = Step::Layout;
    return switched;
}

// An empty list is returned when no search term is left of the name; nullopt means that no card of
// that name has a printing other than extras.
std::optional<std::vector<CardPrice>> CardIndex::Offers(std::string_view cardName) const {
    const std::string term = detail::scryfallSearchTerm(cardName);
    if (term.empty()) return std::vector<CardPrice>{};
    std::vector<std::uint32_t> cards;
    // Looked up in the lower-case form build() stores. Several cards may share a key, for example
    // when one card's face is named as another card.
    const auto [first, last] = byName_.equal_range(platform::text::ToLowerSimple(term));
    for (auto at = first; at != last; ++at) cards.push_back(at->second);
    std::sort(cards.begin(), cards.end());
    // A card is entered under its name and under each face, so two entries under one key can be
    // the same card; without this its printings would be offered twice.
    cards.erase(std::unique(cards.begin(), cards.end()), cards.end());

    std::vector<std::uint32_t> printings;
    for (const auto card : cards) {
        // A card stores only where its printings begin in cardPrintings_; they end where the next
        // card's begin, and the last card's end with the vector. With beginnings 0 and 3, card 0
        // owns entries 0, 1 and 2.
        const auto end = card + 1 < cards_.size()
                             ? cards_[card + 1].Printings
                             : static_cast<std::uint32_t>(cardPrintings_.size());
        for (auto p = cards_[card].Printings; p < end; ++p) {
            const auto printing = cardPrintings_[p];
            if (!IsExtraLayout(view(printings_[printing].Layout))) printings.push_back(printing);
        }
    }
    if (printings.empty()) return std::nullopt;
    const auto order = [this](std::uint32_t p) {
        const Printing& printing = printings_[p];
        // The position in the file breaks ties between equal prices, so the order does not depend
        // on how std::sort treats equals.
        return std::make_pair(priceOrder(printing.Usd, printing.UsdFoil, printing.UsdEtched), p);
    };
    std::sort(printings.begin(), printings.end(),
              [&](std::uint32_t a, std::uint32_t b) { return order(a) < order(b); });

    std::vector<CardPrice> offers;
    for (const auto p : printings) {
        const Printing& printing = printings_[p];
        detail::appendOffers(offers, view(cards_[printing.Card].Name), view(printing.SetName),
                             view(printing.Link), printing.Usd, printing.UsdFoil,
                             printing.UsdEtched);
    }
    detail::sortOffers(offers);
    return offers;
}

// An estimate: vectors and the text count with their capacity, since unused room is held too, and
// the allocator's own overhead is left out.
std::size_t CardIndex::HeapBytes() const noexcept {
    // A node of an unordered map holds its pair and a next pointer; the buckets are a pointer
    // each.
    const auto map = [](const auto& m) {
        return m.size() * (sizeof(void*) + sizeof(typename std::decay_t<decltype(m)>::value_type)) +
               m.bucket_count() * sizeof(void*);
    };
    return text_.capacity() + printings_.capacity() * sizeof(Printing) +
           cards_.capacity() * sizeof(Card) + cardPrintings_.capacity() * sizeof(std::uint32_t) +
           map(byNumber_) + map(byName_) + matcher_.HeapBytes();
}

// The state of a build in progress. Both readers call back into this object through a captured
// `this`, so it must not move; the builder keeps it behind a unique_ptr.
struct CardIndexBuilder::Impl {
    Impl()
        : Index(std::make_shared<CardIndex>()),
          Default([this](std::string_view json, std::size_t) { return addDefault(json); }),
          Foreign([this](std::string_view json, std::size_t) { return addForeign(json); }) {}

    // What is known of a card while the files are read.
    struct CardDraft {
        std::string Layout;  // of its first printing with a layout that is no extra
        std::vector<std::string> Faces;
        std::vector<std::uint32_t> Printings;
    };

    // Hands out an offset and a length instead of a view, because the buffer may move whenever it
    // grows. Both are 32-bit, which presumes a text under 4 GiB.
    CardIndex::Text append(std::string_view text) {
        const CardIndex::Text t{static_cast<std::uint32_t>(Index->text_.size()),
                                static_cast<std::uint32_t>(text.size())};
        Index->text_.append(text);
        return t;
    }

    // Set names, layouts: a few hundred texts for every printing.
    CardIndex::Text intern(std::string_view text) {
        const auto found = Interned.find(std::string(text));
        if (found != Interned.end()) return found->second;
        const auto t = append(text);
        Interned.emplace(std::string(text), t);
        return t;
    }

    // Gives the card of the object's exact name, creating it at first sight. The returned number
    // is the position in both cards_ and Drafts, which must therefore grow together. Either file
    // may create a card, so one known only from foreign printings has none of its own listed.
    std::uint32_t cardFor(const CardObject& object) {
        const auto [at, added] =
            CardByName.try_emplace(object.Name, static_cast<std::uint32_t>(Index->cards_.size()));
        if (added) {
            CardIndex::Card card;
            card.Name = append(object.Name);
            Index->cards_.push_back(card);
            Drafts.push_back({object.Layout, facesOf(object), {}});
        }
        const std::uint32_t card = at->second;
        // The first printing with a layout that is no extra clears the mark for good and supplies
        // the draft's layout. The faces stay those of the object that created the card.
        if (Index->cards_[card].Extra && !IsExtraLayout(object.Layout)) {
            Index->cards_[card].Extra = false;
            Drafts[card].Layout = object.Layout;
        }
        return card;
    }

    BulkResult<> addDefault(std::string_view json) {
        if (auto decoded = DecodeCardObject(json, Object); !decoded) return decoded;
        // An object without a name is passed over, not refused, so it does not end the whole read.
        if (Object.Name.empty()) return {};
        const std::uint32_t card = cardFor(Object);
        // The position of the new printing, and of its key in NumberKeys: each printing adds
        // exactly one entry to both, and build() pairs them by it.
        const auto p = static_cast<std::uint32_t>(Index->printings_.size());
        Index->printings_.push_back({
            .Card = card,
            .Layout = intern(Object.Layout),
            .SetName = intern(Object.SetName),
            .Link = append(detail::offerLink(Object.Tcgplayer, Object.ScryfallUri)),
            .Usd = detail::scryfallPrice(Object.Usd),
            .UsdFoil = detail::scryfallPrice(Object.UsdFoil),
            .UsdEtched = detail::scryfallPrice(Object.UsdEtched),
        });
        Drafts[card].Printings.push_back(p);
        // Set, NUL and number, as FindPrinting puts its key together.
        NumberKeys.push_back(append(Object.Set + '\0' + Object.CollectorNumber));
        return {};
    }

    BulkResult<> addForeign(std::string_view json) {
        if (auto decoded = DecodeCardObject(json, Object); !decoded) return decoded;
        // English and unnamed objects are skipped before cardFor, so they neither create a card
        // nor count as foreign.
        if (Object.Name.empty() || Object.Lang.empty() || Object.Lang == "en") return {};
        const std::uint32_t card = cardFor(Object);
        ++Index->foreign_;
        // An extra is counted above but contributes no names to search by.
        if (IsExtraLayout(Object.Layout)) return {};
        std::string joined;  // the faces' printed names, for a printing with no name of its own
        for (const auto& face : Object.Faces) {
            if (face.PrintedName.empty()) continue;
            Printed.push_back({NormalizeName(face.PrintedName), card, NameKind::PrintedFace});
            // Faces printed "Огонь" and "Лёд" are joined to "Огонь // Лёд"; a face without a
            // printed name is left out together with its separator.
            joined += (joined.empty() ? "" : " // ") + face.PrintedName;
        }
        const std::string& name = Object.PrintedName.empty() ? joined : Object.PrintedName;
        if (!name.empty()) Printed.push_back({NormalizeName(name), card, NameKind::Printed});
        return {};
    }

    // Derives the final tables in an order that matters: first everything that appends text, then
    // the maps and matcher names that read it. It uses up the collected data, so it can run once
    // only.
    std::shared_ptr<const CardIndex> build() {
        CardIndex& index = *Index;
        std::vector<CardIndex::Text> faces;  // of every card, in card order
        std::vector<std::uint32_t> facesBegin;
        std::vector<std::uint32_t> weight;
        for (std::uint32_t c = 0; c < index.cards_.size(); ++c) {
            auto& card = index.cards_[c];
            // The name is copied into a string of its own, because the append that follows may
            // move the buffer a view would point into.
            const cardsinfo::Card named{std::string(index.view(card.Name)), Drafts[c].Layout};
            card.CardName = append(named.getName());
            // Set before the card's printings are added, so it marks their beginning; Offers
            // relies on the cards being laid out in this order without gaps.
            card.Printings = static_cast<std::uint32_t>(index.cardPrintings_.size());
            index.cardPrintings_.insert(index.cardPrintings_.end(), Drafts[c].Printings.begin(),
                                        Drafts[c].Printings.end());
            facesBegin.push_back(static_cast<std::uint32_t>(faces.size()));
            for (const auto& face : Drafts[c].Faces) faces.push_back(append(face));
            weight.push_back(static_cast<std::uint32_t>(Drafts[c].Printings.size()));
        }
        // One more entry than there are cards, so that the last card's faces have an end as well.
        // Cards with 2, 0 and 1 faces give 0, 2, 2, 3.
        facesBegin.push_back(static_cast<std::uint32_t>(faces.size()));
        // Scryfall's exact-name search ignores letter case, and so do the offers.
        std::vector<std::pair<CardIndex::Text, std::uint32_t>> lowerNames;
        for (std::uint32_t c = 0; c < index.cards_.size(); ++c) {
            // Cards that are extras throughout get no entry by name, neither here nor in the
            // matcher, but FindPrinting still reaches those with a printing in default_cards.
            if (index.cards_[c].Extra) continue;
            lowerNames.emplace_back(
                append(platform::text::ToLowerSimple(index.view(index.cards_[c].Name))), c);
            for (auto f = facesBegin[c]; f < facesBegin[c + 1]; ++f) {
                lowerNames.emplace_back(append(platform::text::ToLowerSimple(index.view(faces[f]))),
                                        c);
            }
        }
        // The text is whole now: views into it stay valid.
        index.text_.shrink_to_fit();
        for (std::uint32_t p = 0; p < index.printings_.size(); ++p) {
            index.byNumber_.emplace(index.view(NumberKeys[p]), p);  // the first of a repeat wins
        }

        std::vector<MatcherName> names = std::move(Printed);
        // Done only now, because a later printing could still have cleared a card's mark while the
        // files were being read.
        std::erase_if(names, [&](const MatcherName& n) { return index.cards_[n.Card].Extra; });
        for (std::uint32_t c = 0; c < index.cards_.size(); ++c) {
            const auto& card = index.cards_[c];
            if (card.Extra) continue;
            names.push_back({NormalizeName(index.view(card.Name)), c, NameKind::Name});
            for (auto f = facesBegin[c]; f < facesBegin[c + 1]; ++f) {
                names.push_back({NormalizeName(index.view(faces[f])), c, NameKind::Face});
            }
        }
        // Entries under the same lower-case name are kept side by side; Offers collects them with
        // equal_range.
        for (const auto& [name, card] : lowerNames) index.byName_.emplace(index.view(name), card);
        index.matcher_ = NameMatcher(std::move(names), std::move(weight));
        index.printings_.shrink_to_fit();
        index.cards_.shrink_to_fit();
        index.cardPrintings_.shrink_to_fit();
        // Leaves Index null, by which Build() knows that the index was already handed out.
        return std::move(Index);
    }

    std::shared_ptr<CardIndex> Index;
    BulkReader Default;
    BulkReader Foreign;
    bool DefaultFinished = false;
    // Shared by both readers, which works because elements are handled one at a time.
    CardObject Object;  // each element is decoded here
    std::unordered_map<std::string, CardIndex::Text> Interned;
    std::unordered_map<std::string, std::uint32_t> CardByName;
    std::vector<CardDraft> Drafts;            // by card
    std::vector<CardIndex::Text> NumberKeys;  // by printing
    std::vector<MatcherName> Printed;         // the foreign printings' names
};

CardIndexBuilder::CardIndexBuilder() : impl_(std::make_unique<Impl>()) {}
CardIndexBuilder::~CardIndexBuilder() = default;

BulkResult<> CardIndexBuilder::FeedDefault(std::string_view bytes) {
    return impl_->Default.Feed(bytes);
}

// Completes the default cards and unlocks Build(). A well-formed file that gave no printing, such
// as an empty array, is refused as well, lest an empty index be built from it.
BulkResult<> CardIndexBuilder::FinishDefault() {
    if (auto done = impl_->Default.Finish(); !done) return done;
    if (impl_->Index->printings_.empty()) return Refusal{"the file holds no card"};
    impl_->DefaultFinished = true;
    return {};
}

BulkResult<> CardIndexBuilder::FeedForeign(std::string_view bytes) {
    return impl_->Foreign.Feed(bytes);
}

BulkResult<> CardIndexBuilder::FinishForeign() { return impl_->Foreign.Finish(); }

// Null unless FinishDefault succeeded, and null again on every call after the first that built.
// The foreign file is optional and its state is not checked here.
std::shared_ptr<const CardIndex> CardIndexBuilder::Build() {
    if (!impl_->DefaultFinished || !impl_->Index) return nullptr;
    return impl_->build();
}

// Reads the default cards, then the foreign ones if a path is given, and builds. The first refusal
// ends it, and no index is returned.
BulkResult<std::shared_ptr<const CardIndex>> BuildCardIndex(const IndexFiles& files,
                                                            const std::atomic<bool>* stop) {
    CardIndexBuilder builder;
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    const auto read = ReadBulkFile(
        files.DefaultCards,
        [&](std::string_view bytes) -> BulkResult<> {
            // The stop flag is looked at before each piece, so a stop takes effect within about a
            // mebibyte of input and comes back as a refusal. The final build is not interrupted.
            if (stopped()) return Refusal{"stopped"};
            return builder.FeedDefault(bytes);
        },
        [&] { return builder.FinishDefault(); });
    if (!read) return read.error();
    if (!files.ForeignCards.empty()) {
        const auto foreign = ReadBulkFile(
            files.ForeignCards,
            [&](std::string_view bytes) -> BulkResult<> {
                if (stopped()) return Refusal{"stopped"};
                return builder.FeedForeign(bytes);
            },
            [&] { return builder.FinishForeign(); });
        if (!foreign) return foreign.error();
    }
    // Not null here: FinishDefault has succeeded and this builder has not built before.
    return builder.Build();
}

}  // namespace cardsinfo::index
