/*
 * Reads and replaces the JSON state that names a folder's bulk files, guards the folder with a
 * file lock and deletes files the state no longer names. WriteState sends the text of EncodeState
 * through WriteAll and SyncAndClose before a rename, and ReadState hands the text back to
 * DecodeState. VersionName builds names from the same prefixes that RemoveStrays later recognises.
 * Writing and cleaning up belong under the lock, because partial files have fixed names that two
 * processes would otherwise share.
 */
#include "cardsinfo/index/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "cardsinfo/scryfall_request.hpp"
#include "platform/json/record.hpp"
#include "platform/json/writer.hpp"
#include "platform/write_whole.hpp"

namespace cardsinfo::index {

namespace {

// The error number is an argument so that a caller can save errno before a cleanup call overwrites
// it.
std::string errnoText(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

void appendFile(std::string& out, std::string_view key, const StoredFile& file) {
    platform::json::AppendString(out, key);
    out += ":{\"file\":";
    platform::json::AppendString(out, file.Name);
    out += ",\"updated_at\":";
    platform::json::AppendString(out, file.UpdatedAt);
    out += "}";
}

// A name in the folder that only the index writes.
bool ownName(const std::string& name) {
    // The lock file and the finished state file match neither test, so RemoveStrays leaves both
    // alone, while "card-index.json.part" counts as a stray. A partial download is caught by its
    // prefix.
    const bool versioned = name.starts_with(DEFAULT_PREFIX) || name.starts_with(FOREIGN_PREFIX);
    const bool partial = name.ends_with(PARTIAL_SUFFIX);
    return versioned || (partial && name.starts_with(STATE_FILE));
}

}  // namespace

// The source is left with -1, so its destructor closes nothing and the lock lasts as long as the
// new owner.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // and with it the lock
}

std::optional<std::string> DataFolder::Prepare() const {
    std::error_code error;
    std::filesystem::create_directories(path_, error);
    if (error) return "cannot make the folder " + path_.string() + ": " + error.message();
    return std::nullopt;
}

std::optional<FolderState> DataFolder::ReadState() const {
    std::ifstream in(Of(STATE_FILE), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return DecodeState(text.str());
}

std::optional<std::string> DataFolder::WriteState(const FolderState& state) const {
    const auto final = Of(STATE_FILE);
    auto partial = final;
    partial += PARTIAL_SUFFIX;
    // O_TRUNC clears whatever a crashed writer left under this fixed name.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return errnoText("cannot write", partial, errno);
    if (auto failed = WriteAll(fd, EncodeState(state))) {
        ::close(fd);
        ::unlink(partial.c_str());
        return failed;
    }
    // The flush must come before the rename: otherwise a crash could leave the final name on
    // contents that never reached the disk. The descriptor is closed even on failure, so only the
    // unlink remains.
    if (auto failed = SyncAndClose(fd)) {
        ::unlink(partial.c_str());
        return failed;
    }
    if (::rename(partial.c_str(), final.c_str()) != 0) {
        const int error = errno;
        ::unlink(partial.c_str());
        return errnoText("cannot rename into", final, error);
    }
    return std::nullopt;
}

std::optional<FolderLock> DataFolder::TryLock(std::string* problem) const {
    const auto path = Of(LOCK_FILE);
    // O_CLOEXEC matters for the lock too: a program started by exec would inherit the descriptor
    // and keep the lock held after this process closed its own.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        if (problem != nullptr) *problem = errnoText("cannot open", path, errno);
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        // A lock held elsewhere leaves `problem` untouched, which is how the keeper tells a busy
        // folder, retried after LockRetry, from a real failure.
        if (problem != nullptr && error != EWOULDBLOCK) {
            *problem = errnoText("cannot lock", path, error);
        }
        return std::nullopt;
    }
    return FolderLock(fd);
}

// Call this only after `state` has been written, since files named by the previous state alone are
// deleted here. An empty state keeps no bulk file.
void DataFolder::RemoveStrays(const FolderState& state) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
        const std::string name = entry.path().filename().string();
        if (!ownName(name)) continue;
        if ((state.Default && name == state.Default->Name) ||
            (state.Foreign && name == state.Foreign->Name)) {
            continue;
        }
        std::filesystem::remove(entry.path(), error);
    }
}

std::string EncodeState(const FolderState& state) {
    std::string out = "{";
    if (state.Default) {
        appendFile(out, "default_cards", *state.Default);
        out += ",";
    }
    if (state.Foreign) {
        appendFile(out, "foreign_cards", *state.Foreign);
        out += ",";
    }
    // This member is written whatever the state holds, so the comma after each optional record
    // above always has a successor.
    out += "\"languages\":";
    platform::json::AppendString(out, state.Languages);
    out += ",\"foreign_fetched_at\":" + std::to_string(state.ForeignFetchedAt);
    out += ",\"checked_at\":" + std::to_string(state.CheckedAt);
    out += ",\"printings\":" + std::to_string(state.Printings);
    out += "}\n";
    return out;
}

std::optional<FolderState> DecodeState(std::string_view text) {
    using platform::json::Member;
    using platform::json::Target;
    StoredFile defaults;
    StoredFile foreign;
    bool hasDefault = false;
    bool hasForeign = false;
    FolderState state;
    std::int64_t printings = 0;
    const Member defaultMembers[] = {{"file", Target::Text(defaults.Name)},
                                     {"updated_at", Target::Text(defaults.UpdatedAt)}};
    const Member foreignMembers[] = {{"file", Target::Text(foreign.Name)},
                                     {"updated_at", Target::Text(foreign.UpdatedAt)}};
    const Member members[] = {
        {"default_cards", Target::RecordIfObject(defaultMembers, &hasDefault)},
        {"foreign_cards", Target::RecordIfObject(foreignMembers, &hasForeign)},
        {"languages", Target::Text(state.Languages)},
        {"foreign_fetched_at", Target::Int64(state.ForeignFetchedAt)},
        {"checked_at", Target::Int64(state.CheckedAt)},
        {"printings", Target::Int64(printings)},
    };
    const auto outcome =
        platform::json::Decode(text, Target::Record(members), detail::SCRYFALL_JSON);
    if (!outcome.Fitting) return std::nullopt;
    // A name with a folder in it is not one the bot wrote.
    const auto usable = [](const StoredFile& file) {
        // An empty name or "." would resolve to the folder itself and ".." to its parent. One
        // unusable name rejects the whole state, not just that file.
        return !file.Name.empty() && file.Name.find('/') == std::string::npos && file.Name != "." &&
               file.Name != "..";
    };
    if (hasDefault) {
        if (!usable(defaults)) return std::nullopt;
        state.Default = std::move(defaults);
    }
    if (hasForeign) {
        if (!usable(foreign)) return std::nullopt;
        state.Foreign = std::move(foreign);
    }
    // A negative count becomes 0, since the cast would turn -1 into 18446744073709551615.
    state.Printings = printings > 0 ? static_cast<std::uint64_t>(printings) : 0;
    return state;
}

// For example, prefix "foreign-cards-", tag "ja,ru" and time "09:10" give
// "foreign-cards-jaru-0910.json.gz". Dropping punctuation also removes any "/" from the tag and
// time, which DecodeState would refuse.
std::string VersionName(std::string_view prefix, std::string_view tag, std::string_view updatedAt,
                        bool gzip) {
    std::string name(prefix);
    const auto keep = [&name](std::string_view text) {
        for (const char c : text) {
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                name.push_back(c);
            }
        }
    };
    if (!tag.empty()) {
        keep(tag);
        name.push_back('-');
    }
    keep(updatedAt);
    name += gzip ? ".json.gz" : ".json";
    return name;
}

std::optional<std::string> WriteAll(int fd, std::string_view bytes) {
    // WriteWhole returns an error number, 0 for success. The descriptor stays open either way, so
    // the caller closes it.
    if (const int error = platform::WriteWhole(fd, bytes); error != 0) {
        return std::string("cannot write: ") + std::strerror(error);
    }
    return std::nullopt;
}

std::optional<std::string> SyncAndClose(int fd) {
    std::optional<std::string> failed;
    if (::fsync(fd) != 0) failed = std::string("cannot flush to disk: ") + std::strerror(errno);
    // The close runs even after a failed flush, so the descriptor is not leaked, and the first
    // failure is the one reported.
    if (::close(fd) != 0 && !failed) failed = std::string("cannot close: ") + std::strerror(errno);
    return failed;
}

}  // namespace cardsinfo::index
