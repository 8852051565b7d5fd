#pragma once
// Scryfall's bulk data as the fakes serve it: the list of bulk files on the API host
// (GET /bulk-data, in Scryfall's format) and the files themselves on the data host, as
// data.scryfall.io sends them (gzip-compressed, with "Content-Encoding: gzip"). One object answers
// for both hosts, through one fake server or two, or through the fake proxy.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/fake_server.hpp"

namespace fakes {

class BulkData {
public:
    // One file as it is served.
    struct File {
        std::string UpdatedAt;  // Scryfall's form: Timestamp()
        std::string Bytes;      // as sent: gzip-compressed, like Scryfall's
        // How it is sent: whole, cut off, never (Reply::Mode); and headers beside
        // Content-Encoding: gzip and the length ("Transfer-Encoding: chunked" sends a body cut
        // short as if it were whole).
        Reply::Mode Action = Reply::Mode::Answer;
        std::vector<std::pair<std::string, std::string>> Headers{};
    };

    // `dataOrigin`: the scheme and host of the files' download_uri ("https://data.scryfall.io"
    // through the proxy, or a fake server's Origin()).
    explicit BulkData(std::string dataOrigin);

    // Serves `file` as the bulk file of `type` ("default_cards", "all_cards") from now on.
    void Set(const std::string& type, File file);
    // Runs while a request for a file of `type` is held, before it is answered: a test that
    // looks at the bot while a download is on its way blocks here.
    void OnDownload(std::function<void(const std::string& type)> hold);

    // The answer to GET /bulk-data or to a file's path; nothing for any other target.
    std::optional<Reply> Answer(const RecordedRequest& request);

    // Requests of the list, and of each type's file, so far.
    std::size_t ListRequests() const;
    std::size_t Downloads(const std::string& type) const;

    // `time` as Scryfall writes updated_at: "2024-05-14T09:02:32.405+00:00".
    static std::string Timestamp(std::chrono::system_clock::time_point time);

private:
    const std::string dataOrigin_;
    mutable std::mutex mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, std::size_t> downloads_;
    std::size_t lists_ = 0;
    std::function<void(const std::string&)> hold_;
};

}  // namespace fakes
