#pragma once
// Scryfall's bulk files as a stream: one JSON array of card objects (about 100,000 of them and
// ~500 MB for default_cards, several GB for all_cards), plain or gzip-compressed, read as its
// bytes come and never held whole.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace cardsinfo::index {

// Why a bulk file was not taken, for the operator's note: the file is truncated, corrupt, not
// JSON, or not an array of card objects.
struct Refusal {
    std::string Reason;
};

// What boost::system::result throws when value() is asked of a refusal: a std::runtime_error
// with the reason. Found by argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const Refusal& refusal,
                                             const boost::source_location& location);

template <class T = void>
using BulkResult = boost::system::result<T, Refusal>;

// Splits a bulk file into its elements as its bytes arrive: gzip is inflated when the file
// begins with gzip's magic bytes (several members one after the other too), else the bytes are
// the JSON text itself. Each element of the top-level array must be an object; its JSON text
// (as in the file, without the blanks around it) is handed to `element` with its place in the
// array, counted from 0, as soon as its closing brace arrives. The element's text is checked
// only for where it ends; whoever takes it decodes it. Refused: a file that is not a JSON array
// of objects (or not gzip where it began as such), an element over 16 MiB, anything but blanks
// after the array, and a refusal of `element` (its reason is given with the element's place);
// once refused, every later call gives the same refusal. Single-threaded, like any stream.
class BulkReader {
public:
    using Element = std::function<BulkResult<>(std::string_view json, std::size_t place)>;

    explicit BulkReader(Element element);
    ~BulkReader();
    BulkReader(const BulkReader&) = delete;
    BulkReader& operator=(const BulkReader&) = delete;

    // The next bytes of the file as stored.
    BulkResult<> Feed(std::string_view bytes);
    // The end of the file: refused when the array (or the gzip stream) is not complete.
    BulkResult<> Finish();
    // The elements handed on so far.
    std::size_t Elements() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Hands the bytes of the file at `path` to `feed` in pieces of a mebibyte, then calls `finish`;
// the first refusal of either (its reason after the file's name), or one when the file cannot be
// read.
BulkResult<> ReadBulkFile(const std::filesystem::path& path,
                          const std::function<BulkResult<>(std::string_view)>& feed,
                          const std::function<BulkResult<>()>& finish);

// ReadBulkFile into a reader: its Feed and its Finish.
BulkResult<> ReadBulkFile(const std::filesystem::path& path, BulkReader& reader);

// The filter that makes a file of foreign printings out of all_cards while it downloads: the
// card objects whose "lang" is one of `languages` (exactly as Scryfall writes them: "ru", "ja"),
// copied byte for byte into a gzip-compressed JSON array at `out` (created, or truncated), in
// their order. Each element must be a card object ("object": "card") of well-formed JSON (the
// project's strict rules: UTF-8, exact keys), else the stream is refused. On a refusal the file
// holds what came before it: the caller, who writes to a temporary name, removes it.
class LanguageFilter {
public:
    LanguageFilter(const std::filesystem::path& out, std::vector<std::string> languages);
    ~LanguageFilter();
    LanguageFilter(const LanguageFilter&) = delete;
    LanguageFilter& operator=(const LanguageFilter&) = delete;

    // The next bytes of all_cards as they arrive (gzip or plain), in pieces of any size.
    BulkResult<> Feed(std::string_view bytes);
    // The end of the download: completes and closes the file; the number of cards written, or
    // a refusal (a truncated download, a file that cannot be written).
    BulkResult<std::size_t> Finish();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace cardsinfo::index
