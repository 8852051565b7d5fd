/*
 * Serves two kinds of request from one map of files keyed by type: a JSON list built from the map,
 * and the stored bytes of a single file. Answer tells them apart by path and returns nothing for
 * other paths, so a caller can try another service. Set and OnDownload may be called while
 * requests are answered, because one mutex guards the map, the hook and the counters.
 */
#include "fakes/bulk_data.hpp"

#include <ctime>

namespace fakes {

namespace {

constexpr std::string_view FILE_PATH = "/file/";

// The path of a request, without the scheme and host that a proxy's request carries.
std::string_view pathOf(std::string_view target) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
        const auto path = target.find('/', scheme + 3);
        return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
    return target;
}

// Nothing is escaped, so the text must hold no quote or backslash.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

BulkData::BulkData(std::string dataOrigin) : dataOrigin_(std::move(dataOrigin)) {}

void BulkData::Set(const std::string& type, File file) {
    std::lock_guard lock(mutex_);
    files_[type] = std::move(file);
}

void BulkData::OnDownload(std::function<void(const std::string&)> hold) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
}

std::optional<Reply> BulkData::Answer(const RecordedRequest& request) {
    const std::string_view path = pathOf(request.Target);
    if (path == "/bulk-data") {
        // Scryfall's list, with the members of each entry that it writes, in its order.
        std::string body = R"({"object":"list","has_more":false,"data":[)";
        std::lock_guard lock(mutex_);
        ++lists_;
        bool first = true;
        // The map is sorted, so all_cards is listed before default_cards whatever the order of the
        // Set calls.
        for (const auto& [type, file] : files_) {
            if (!first) body += ",";
            first = false;
            const std::string uri = dataOrigin_ + std::string(FILE_PATH) + type + ".json";
            body +=
                R"({"object":"bulk_data","id":"27bf3214-1271-490b-bdfe-c0be6c23d02e","type":)" +
                quoted(type) + R"(,"updated_at":)" + quoted(file.UpdatedAt) +
                R"(,"uri":"https://api.scryfall.com/bulk-data/27bf3214-1271-490b-bdfe-c0be6c23d02e","name":"Bulk File","description":"A JSON file containing Scryfall card objects.","size":)" +
                std::to_string(file.Bytes.size() * 5) + R"(,"download_uri":)" + quoted(uri) +
                R"(,"content_type":"application/json","content_encoding":"gzip"})";
        }
        body += "]}";
        return Reply::Json(std::move(body));
    }
    if (!path.starts_with(FILE_PATH) || !path.ends_with(".json")) return std::nullopt;
    // The slash that ends the prefix and the dot that starts the suffix can't overlap, so the
    // length can't underflow: "/file/default_cards.json" has 24 characters, and 24 - 6 - 5 leaves
    // the 13 of the type.
    const std::string type(path.substr(FILE_PATH.size(), path.size() - FILE_PATH.size() - 5));
    std::function<void(const std::string&)> hold;
    File file;
    {
        std::lock_guard lock(mutex_);
        const auto found = files_.find(type);
        if (found == files_.end()) return Reply::Text("not found", 404);
        ++downloads_[type];
        hold = hold_;
        file = found->second;
    }
    // Called on copies with the mutex released, so a hook that blocks doesn't stop Set, Downloads
    // or other requests. The download is already counted here, and its bytes stay those found
    // before the wait.
    if (hold) hold(type);
    Reply reply;
    reply.Headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
    reply.Headers.insert(reply.Headers.end(), file.Headers.begin(), file.Headers.end());
    reply.Body = std::move(file.Bytes);
    reply.Action = file.Action;
    return reply;
}

std::size_t BulkData::ListRequests() const {
    std::lock_guard lock(mutex_);
    return lists_;
}

std::size_t BulkData::Downloads(const std::string& type) const {
    std::lock_guard lock(mutex_);
    const auto found = downloads_.find(type);
    return found == downloads_.end() ? 0 : found->second;
}

std::string BulkData::Timestamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The seconds format has no fraction, so it is taken from the epoch count: 1715677352405 ms
    // gives 405.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    return std::string(text) + fraction + "+00:00";
}

}  // namespace fakes
