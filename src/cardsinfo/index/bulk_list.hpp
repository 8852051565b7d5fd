#pragma once
// Scryfall's list of its bulk files (GET /bulk-data), as the card index reads it to learn which
// files changed and where to fetch them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace cardsinfo::index {

// The bulk files the index takes: every printing in English or its one printed language, and
// every printing in every language (the foreign names are filtered out of it).
inline constexpr std::string_view DEFAULT_CARDS = "default_cards";
inline constexpr std::string_view ALL_CARDS = "all_cards";

// One entry of the list (a "bulk_data" object). Texts as Scryfall writes them, "" when absent.
struct BulkFile {
    std::string Type;       // "default_cards"
    std::string UpdatedAt;  // "2024-05-14T09:02:32.405+00:00": a new file, a new time
    std::int64_t Size = 0;  // bytes, as Scryfall gives it; 0 when absent
    std::string DownloadUri;
    std::string ContentEncoding;  // "gzip"
};

// The entries of a /bulk-data answer: a List object ("object": "list") whose "data" holds them.
// Entries without a type, an updated_at or a download_uri are left out. Errc::Parse for a body
// that is not one well-formed JSON text (Scryfall's strict rules) holding such a list.
platform::Result<std::vector<BulkFile>> ParseBulkList(std::string_view body);

// The entry of that type, or null.
const BulkFile* FindBulkFile(const std::vector<BulkFile>& files, std::string_view type) noexcept;

// A time as Scryfall writes it (RFC 3339: "2024-05-14T09:02:32.405+00:00", or "...Z"), to the
// second; nothing for a text of another form or a date that does not exist.
std::optional<std::chrono::sys_seconds> ParseTimestamp(std::string_view text) noexcept;

}  // namespace cardsinfo::index
