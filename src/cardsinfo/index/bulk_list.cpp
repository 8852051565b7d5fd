/*
 * Reads the list of bulk files into BulkFile entries, finds an entry by its type and turns the
 * list's timestamps into UTC seconds. Decoding is strict about the body as a whole but lenient
 * about single entries: a malformed body fails the call, while an entry lacking a needed text is
 * merely dropped. Timestamps are checked by fixed positions first, then by the range of each
 * field, and last by whether the date exists.
 */
#include "cardsinfo/index/bulk_list.hpp"

#include "cardsinfo/scryfall_request.hpp"
#include "platform/json/record.hpp"
#include "platform/text/numbers.hpp"

namespace cardsinfo::index {

platform::Result<std::vector<BulkFile>> ParseBulkList(std::string_view body) {
    using platform::json::Member;
    using platform::json::Target;
    std::string object;
    std::vector<BulkFile> files;
    BulkFile file;
    const Member entry[] = {
        {"type", Target::Text(file.Type)},
        {"updated_at", Target::Text(file.UpdatedAt)},
        {"size", Target::Int64(file.Size)},
        {"download_uri", Target::Text(file.DownloadUri)},
        {"content_encoding", Target::Text(file.ContentEncoding)},
    };
    const Member list[] = {
        {"object", Target::Text(object)},
        {"data", Target::Records(files, file, entry)},
    };
    const auto outcome = platform::json::Decode(body, Target::Record(list), detail::SCRYFALL_JSON);
    if (!outcome.WellFormed || object != "list") return platform::Errc::Parse;
    std::erase_if(files, [](const BulkFile& f) {
        return f.Type.empty() || f.UpdatedAt.empty() || f.DownloadUri.empty();
    });
    return files;
}

const BulkFile* FindBulkFile(const std::vector<BulkFile>& files, std::string_view type) noexcept {
    for (const auto& file : files) {
        // The first entry of the type wins. The pointer leads into `files`, so it is good only
        // while that vector lives unchanged.
        if (file.Type == type) return &file;
    }
    return nullptr;
}

namespace {

// `count` digits of `text` from `at` as a number, or nothing.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    // The limit of 9999 fits the longest field, the four-digit year; callers check the narrower
    // ranges.
    const auto value = platform::text::ParseWhole(text.substr(at, count), 9999);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseTimestamp(std::string_view text) noexcept {
    using namespace std::chrono;
    // YYYY-MM-DDThh:mm:ss, then an optional fraction, then Z or ±hh:mm.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    // Second 60 is let through for leap seconds and carries over in the sum below: 23:59:60
    // becomes 00:00:00 of the next day.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                              day(static_cast<unsigned>(*d))};
    if (!date.ok()) return std::nullopt;
    // The length check guarantees a character here: 19 for date and time, at least one for the
    // zone.
    std::size_t at = 19;
    if (text[at] == '.') {
        ++at;
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // A point must be followed by at least one digit. The digits themselves are dropped, so
        // 32.405 counts as 32.
        if (at == first) return std::nullopt;
    }
    seconds offset{0};
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 09:02:32+02:00 gives 07:02:32.
    return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - offset;
}

}  // namespace cardsinfo::index
