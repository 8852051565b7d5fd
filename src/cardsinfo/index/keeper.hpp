#pragma once
// What keeps the local card index current in a running bot: on a thread of its own, it reads
// Scryfall's list of bulk files every so often, downloads default_cards when its updated_at
// changed and all_cards (filtered to the languages as it arrives) at most weekly, builds a new
// index from the folder's files and swaps it in whole, while the old one answers. A download or a
// file that fails is refused with a note, and the index in use is kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cardsinfo/index/current.hpp"
#include "cardsinfo/names.hpp"
#include "platform/http_client/client.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/notes/sink.hpp"

namespace cardsinfo::index {

struct KeeperOptions {
    std::filesystem::path Folder;        // CARDBOT_DATA_DIR
    std::vector<std::string> Languages;  // CARDBOT_CARD_LANGS; none: all_cards is never fetched
    std::chrono::seconds Refresh{12 * 3600};  // CARDBOT_CARD_INDEX_REFRESH
    // Where notes go (null: platform::notes::StandardError()), tagged [cardbot-index]: refusals
    // and failures always, and in debug mode (Verbose) each new index. The sink outlives this.
    platform::notes::Sink* Notes = nullptr;
    bool Verbose = true;
    // all_cards is downloaded at most this often: its printed names change with set releases,
    // and it weighs several gigabytes.
    std::chrono::seconds ForeignEvery{7 * 24 * 3600};
    // While another instance holds the folder (downloading), how long until the next try.
    std::chrono::milliseconds LockRetry{10'000};
    // How often the state file is read for a version another instance fetched (cheap: a small
    // file), between the checks at Scryfall.
    std::chrono::milliseconds Poll{5 * 60'000};
    // After a failed check, download or build: the first wait before the next check, doubled
    // after each failure in a row up to Refresh.
    std::chrono::milliseconds FailureRetry{30 * 60'000};
    platform::http::DownloadOptions Download{};
    // The wall clock, which updated_at, the weekly rule and the state file's times are of.
    std::function<std::chrono::system_clock::time_point()> Now = [] {
        return std::chrono::system_clock::now();
    };
};

// What the keeper did so far, for the metrics page and for tests that wait for a step.
struct KeeperFigures {
    std::uint64_t Checks = 0;     // answers (or failures) of Scryfall's list
    std::uint64_t Downloads = 0;  // bulk files whose download began
    std::uint64_t Built = 0;      // new indexes swapped in
    std::uint64_t Refused = 0;    // files refused (truncated, not JSON, too few cards)
    std::uint64_t Failed = 0;     // checks, downloads or the folder failing
    double LastBuildSeconds = 0;  // of the last build, swapped in or refused
};

class IndexKeeper {
public:
    // Downloads through `scryfall`, a copy whose client and limiter outlive this. Nothing starts
    // before Start.
    IndexKeeper(const Scryfall& scryfall, KeeperOptions options);
    // Stops the thread: a download is dropped (its partial file removed), a build given up.
    ~IndexKeeper();
    IndexKeeper(const IndexKeeper&) = delete;
    IndexKeeper& operator=(const IndexKeeper&) = delete;

    // Starts the thread: it loads what the folder holds, then checks at Scryfall when that is
    // due. Once only.
    void Start();

    // What the lookups read.
    const CurrentIndex& Current() const noexcept;

    // Checks at Scryfall at once, as if it were due (after what runs now).
    void CheckNow();

    KeeperFigures Figures() const;

    // Puts the index's figures on the metrics page for as long as `scope` lives, which must end
    // first: cardbot_card_index_cards, cardbot_card_index_age_seconds, the last build's
    // duration and outcome.
    void ExposeFigures(platform::metrics::Scope& scope) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace cardsinfo::index
