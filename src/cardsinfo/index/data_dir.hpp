#pragma once
// The folder of the card index (CARDBOT_DATA_DIR): the bulk files as they were downloaded, a
// state file that names them, and a lock, so that instances sharing the folder download each file
// once and each build from what another fetched.
//
// A file is written under a temporary name and given its final name (a new one for each version)
// once it is whole and an index was built from it; the state file, written the same way, names
// the files of the index, and its rename is what makes a new version the folder's. So the folder
// always holds one whole version, whatever crashed when, and a reader needs no lock: the files a
// state names are never changed, only removed once a later state no longer names them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace cardsinfo::index {

// One bulk file in the folder.
struct StoredFile {
    std::string Name;       // in the folder
    std::string UpdatedAt;  // Scryfall's updated_at of what was downloaded
    bool operator==(const StoredFile&) const = default;
};

// What the state file says.
struct FolderState {
    std::optional<StoredFile> Default;
    std::optional<StoredFile> Foreign;  // all_cards filtered to Languages
    std::string Languages;              // sorted, separated by ",": "ja,ru"
    std::int64_t ForeignFetchedAt = 0;  // seconds since 1970 (UTC): when all_cards came
    std::int64_t CheckedAt = 0;         // when Scryfall's list was last read, by any instance
    std::uint64_t Printings = 0;        // of the default file's index
    bool operator==(const FolderState&) const = default;
};

// The folder's names, by what they hold.
inline constexpr std::string_view STATE_FILE = "card-index.json";
inline constexpr std::string_view LOCK_FILE = "card-index.lock";
inline constexpr std::string_view DEFAULT_PREFIX = "default-cards-";
inline constexpr std::string_view FOREIGN_PREFIX = "foreign-cards-";
inline constexpr std::string_view PARTIAL_SUFFIX = ".part";

// The exclusive lock of a folder (flock(2) on its lock file), held while this lives.
class FolderLock {
public:
    explicit FolderLock(int fd) noexcept : fd_(fd) {}
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock();

private:
    int fd_;
};

class DataFolder {
public:
    explicit DataFolder(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& Path() const noexcept { return path_; }
    std::filesystem::path Of(std::string_view name) const { return path_ / name; }

    // Creates the folder (and its parents) when it is missing. Why not, for a note.
    std::optional<std::string> Prepare() const;

    // The state file's contents; nothing when there is none, or it does not read (then the
    // folder is taken as empty, and its files as strays).
    std::optional<FolderState> ReadState() const;
    // Writes the state under a temporary name, flushed to disk, then renames it into place.
    // Why not, for a note.
    std::optional<std::string> WriteState(const FolderState& state) const;

    // The lock, or nothing when another process holds it (or the lock file cannot be made,
    // with why in `problem`). Never waits.
    std::optional<FolderLock> TryLock(std::string* problem = nullptr) const;

    // Removes what the folder holds of the index that `state` does not name: older versions,
    // and files left partial by a process that stopped. Only the index's own names are touched.
    void RemoveStrays(const FolderState& state) const;

private:
    std::filesystem::path path_;
};

// The state as the state file holds it, and back; nothing for a text that is not one.
std::string EncodeState(const FolderState& state);
std::optional<FolderState> DecodeState(std::string_view text);

// A name for a version of a bulk file: `prefix`, then `tag` and Scryfall's updated_at with every
// character but letters and digits left out, then ".json.gz", or ".json" for a file that is not
// compressed.
std::string VersionName(std::string_view prefix, std::string_view tag, std::string_view updatedAt,
                        bool gzip = true);

// Writes `bytes` at the end of the file open on `fd`, whole. Why not, for a note.
std::optional<std::string> WriteAll(int fd, std::string_view bytes);

// fsync(2) of the file open on `fd`, then close(2). Why either failed, for a note.
std::optional<std::string> SyncAndClose(int fd);

}  // namespace cardsinfo::index
