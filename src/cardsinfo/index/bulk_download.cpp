/*
 * Streams Scryfall's bulk files to disk in coroutines: default_cards byte for byte, all_cards
 * through a LanguageFilter that keeps only the wanted languages. Both pass a sink to download(),
 * which announces the start, caps the size and turns transport errors and statuses other than 200
 * into a text. A sink can answer only with an error code, so it leaves its own reason in a local
 * variable of the waiting coroutine, and that reason is preferred to the download's. Throughout,
 * an empty optional means success. The temporary file belongs to a PartialFile, which deletes it
 * unless it was renamed.
 */
#include "cardsinfo/index/bulk_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "cardsinfo/index/bulk.hpp"
#include "cardsinfo/index/data_dir.hpp"
#include "cardsinfo/scryfall_request.hpp"

// g++ 12 takes the coroutine frames' own operator delete (asio's awaitable frames recycle
// their memory) for a mismatch with their operator new, depending on what it inlines: a false
// -Wmismatched-new-delete, silenced for this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cardsinfo::index {

PartialFile::~PartialFile() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
}

std::optional<std::string> PartialFile::CommitAs(const std::filesystem::path& final) {
    std::error_code error;
    std::filesystem::rename(path_, final, error);
    if (error) return "cannot rename " + path_.string() + ": " + error.message();
    // Only a successful rename clears the path, so the destructor leaves the final file alone but
    // still removes the temporary one after a failed rename.
    path_.clear();
    return std::nullopt;
}

bool StartsWithGzip(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char magic[2] = {0, 0};
    // A file of fewer than two bytes gives a short read and counts as not gzip.
    const bool gzip = ::read(fd, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    ::close(fd);
    return gzip;
}

BulkDownloads::BulkDownloads(const Scryfall& scryfall, platform::http::DownloadOptions options,
                             std::vector<std::string> languages, std::function<void()> began)
    : scryfall_(scryfall),
      options_(options),
      languages_(std::move(languages)),
      began_(std::move(began)) {}

boost::asio::awaitable<std::optional<std::string>> BulkDownloads::Default(
    const BulkFile& file, std::filesystem::path path) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) co_return "cannot write " + path.string() + ": " + std::strerror(errno);
    std::string problem;
    auto sink = [fd, &problem](std::string_view bytes) -> platform::Result<void> {
        if (auto failed = WriteAll(fd, bytes)) {
            problem = *failed;
            return platform::Errc::Exhausted;
        }
        return {};
    };
    auto done = co_await download(file, std::move(sink));
    // Closed before any outcome is looked at, so a download that ended with an error does not
    // leave the descriptor open.
    auto closed = SyncAndClose(fd);
    if (!problem.empty()) co_return problem;
    if (done) co_return done;
    co_return closed;
}

boost::asio::awaitable<std::optional<std::string>> BulkDownloads::Foreign(
    const BulkFile& file, std::filesystem::path path) const {
    LanguageFilter filter(path, languages_);
    std::string problem;
    auto sink = [&filter, &problem](std::string_view bytes) -> platform::Result<void> {
        auto fed = filter.Feed(bytes);
        if (!fed) {
            problem = fed.error().Reason;
            return platform::Errc::Parse;
        }
        return {};
    };
    auto done = co_await download(file, std::move(sink));
    // The filter's reason comes first, since `done` would carry only the message of the sink's
    // error code. Finish runs only after a complete download.
    if (!problem.empty()) co_return problem;
    if (done) co_return done;
    auto finished = filter.Finish();
    if (!finished) co_return finished.error().Reason;
    co_return std::nullopt;
}

// Bounded by the size Scryfall lists for the file (with room for a file that grew since).
boost::asio::awaitable<std::optional<std::string>> BulkDownloads::download(
    const BulkFile& file, platform::http::BodySink sink) const {
    began_();
    auto options = options_;
    if (file.Size > 0) {
        const auto size = static_cast<std::uint64_t>(file.Size);
        // A listed size of 400 MiB allows 400 + 100 + 64 = 564 MiB, unless the configured bound is
        // lower. Without a listed size only the configured bound holds.
        options.MaxBytes = std::min(options.MaxBytes, size + size / 4 + (64u << 20));
    }
    std::string url = file.DownloadUri;
    const auto response =
        co_await detail::downloadFromScryfall(scryfall_, std::move(url), std::move(sink), options);
    if (!response) co_return response.error().message();
    if (response->Status != 200) co_return "status " + std::to_string(response->Status);
    co_return std::nullopt;
}

}  // namespace cardsinfo::index
