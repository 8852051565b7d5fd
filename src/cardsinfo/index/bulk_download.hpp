#pragma once
// The downloads of Scryfall's bulk files into the card index's folder, each into a file under a
// temporary name that the keeper (keeper.hpp) gives its final one once an index was built from
// it. Module-internal.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cardsinfo/index/bulk_list.hpp"
#include "cardsinfo/names.hpp"
#include "platform/http_client/client.hpp"

namespace cardsinfo::index {

// A file being written under its temporary name: removed unless it was given its final one.
class PartialFile {
public:
    explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile();

    const std::filesystem::path& Path() const noexcept { return path_; }
    // Renames it to `final`; why not, for a note.
    std::optional<std::string> CommitAs(const std::filesystem::path& final);

private:
    std::filesystem::path path_;
};

// Whether the file at `path` begins with gzip's magic bytes; false when it cannot be read.
bool StartsWithGzip(const std::filesystem::path& path);

class BulkDownloads {
public:
    // Through `scryfall`, a copy whose client and limiter outlive this, within the bounds of
    // `options`; all_cards is filtered to `languages`. `began` is called as each download
    // begins (on the awaiting coroutine's thread). The downloads take `file` by reference: the
    // caller co_awaits them directly and holds the list it is from.
    BulkDownloads(const Scryfall& scryfall, platform::http::DownloadOptions options,
                  std::vector<std::string> languages, std::function<void()> began);

    // default_cards into `path` as Scryfall sends it; why it failed, or nothing.
    boost::asio::awaitable<std::optional<std::string>> Default(const BulkFile& file,
                                                               std::filesystem::path path) const;

    // all_cards through the filter of the languages into `path`, compressed; why it failed, or
    // nothing.
    boost::asio::awaitable<std::optional<std::string>> Foreign(const BulkFile& file,
                                                               std::filesystem::path path) const;

private:
    boost::asio::awaitable<std::optional<std::string>> download(
        const BulkFile& file, platform::http::BodySink sink) const;

    const Scryfall scryfall_;
    const platform::http::DownloadOptions options_;
    const std::vector<std::string> languages_;
    const std::function<void()> began_;
};

}  // namespace cardsinfo::index
