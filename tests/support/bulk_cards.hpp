#pragma once
// Scryfall's bulk files made for tests and benchmarks: card objects in Scryfall's format (the
// members the bot reads, and the many around them that a real card object has), arrays of them
// as default_cards and all_cards are, plain or gzip-compressed, and generated names and
// printings to fill them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct BulkFace {
    std::string Name;
    std::string PrintedName;  // "": no printed_name member
};

// One card object to write.
struct BulkCard {
    std::string Name;
    std::string Layout = "normal";
    std::string Lang = "en";
    std::string PrintedName;      // "": no printed_name member
    std::vector<BulkFace> Faces;  // none: no card_faces member
    std::string Set = "tst";
    std::string CollectorNumber = "1";
    std::string SetName = "Test Set";
    std::optional<std::string> Usd;  // nothing: null
    std::optional<std::string> UsdFoil;
    std::optional<std::string> UsdEtched;
    std::string Tcgplayer;  // "": purchase_uris without a tcgplayer link
    std::string ScryfallUri = "https://scryfall.com/card/tst/1/x?utm_source=api";
};

// The card object's JSON text, compact as in Scryfall's bulk files, with around the card's own
// members those of a real object: ids, image links, an oracle text, legalities, related links.
// About 5 KB, so that generated files weigh what real ones do. `serial` makes its ids.
std::string CardObjectJson(const BulkCard& card, std::uint64_t serial);

// A card of `name` in set `set` (a three-letter code), number `number`, English, priced.
BulkCard PrintingOf(const std::string& name, const std::string& set, std::uint32_t number,
                    std::uint64_t serial);

// Printings like default_cards: `printings` in all (at least one for each of `names`), the
// extra ones going to a few names far more than to the rest (as reprints do), 300 to a set.
// A name with " // " gets its faces and a layout of such cards (transform, modal_dfc, split,
// adventure, flip, by the name's place in `names`). Each printing has a plain price, most a
// foil one, a few an etched one, some no price at all; most a TCGplayer link. The same seed
// gives the same cards.
std::vector<BulkCard> DefaultCardsOf(const std::vector<std::string>& names, std::size_t printings,
                                     std::uint32_t seed = 1);

// One foreign printing (language `lang`) of each of `cards` (in order, the first printing of a
// name only) with the printed name `printedNames[i]`: split over the faces by " // " for a card
// with faces. As many as there are printed names.
std::vector<BulkCard> ForeignPrintingsOf(const std::vector<BulkCard>& cards,
                                         const std::vector<std::string>& printedNames,
                                         const std::string& lang = "ru");

// The names of a names file (one a line, as the real cards' names are kept): its lines
// but the empty ones; none when it cannot be read.
std::vector<std::string> ReadCardNames(const std::filesystem::path& path);

// `count` distinct names in Russian words (one to three of them: nouns and adjectives, some
// with "ё" and "й"), no two alike when "ё" is read as "е". Generated, not real cards' names.
std::vector<std::string> GeneratedRussianNames(std::size_t count, std::uint32_t seed = 1);

// The card objects as one JSON array, as Scryfall writes a bulk file.
std::string BulkArray(const std::vector<std::string>& objects);

// `bytes` gzip-compressed.
std::string Gzip(std::string_view bytes, int level = 6);

// Writes a bulk file one card object at a time (gzip-compressed or plain), for files too large
// to make in memory first. Throws std::runtime_error when it cannot write.
class BulkFileWriter {
public:
    BulkFileWriter(const std::filesystem::path& path, bool gzip, int level = 6);
    ~BulkFileWriter();
    BulkFileWriter(const BulkFileWriter&) = delete;
    BulkFileWriter& operator=(const BulkFileWriter&) = delete;

    void Add(std::string_view object);
    void Close();  // ends the array; the destructor does it when this was not called

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A folder of its own under the system's temporary folder, removed with what it holds.
class ScopedTempDir {
public:
    explicit ScopedTempDir(const char* prefix = "cardbot-test");
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`; throws std::runtime_error when it cannot.
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testsupport
