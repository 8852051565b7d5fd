#include "cardsinfo/index/keeper.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cardsinfo/index/bulk.hpp"
#include "cardsinfo/index/bulk_download.hpp"
#include "cardsinfo/index/bulk_list.hpp"
#include "cardsinfo/index/data_dir.hpp"
#include "cardsinfo/scryfall_request.hpp"

// g++ 12 takes the coroutine frames' own operator delete (asio's awaitable frames recycle
// their memory) for a mismatch with their operator new, depending on what it inlines: a false
// -Wmismatched-new-delete, silenced for this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cardsinfo::index {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// Every note of the keeper is about one round, and rounds are minutes apart at the least (the
// retries after a failure 30 minutes): no window of its own.
constexpr platform::notes::Source INDEX_NOTES{"[cardbot-index]", {}};

// Which way the last round that wanted a new index ended, for the metrics page.
enum class Outcome { None, Built, Refused, Failed };

std::int64_t unixSeconds(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The languages as the state file names them: sorted, each once, separated by ",".
std::string languageList(std::vector<std::string> languages) {
    std::sort(languages.begin(), languages.end());
    languages.erase(std::unique(languages.begin(), languages.end()), languages.end());
    std::string out;
    for (const auto& language : languages) {
        if (!out.empty()) out += ',';
        out += language;
    }
    return out;
}

// `value` with two decimals, for notes.
std::string fixed(double value) {
    char digits[32];
    const auto end =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
    return std::string(digits, end.ptr);
}

}  // namespace

struct IndexKeeper::Impl {
    Impl(const Scryfall& scryfall, KeeperOptions options)
        : Scryfall(scryfall),
          Options(std::move(options)),
          Folder(Options.Folder),
          Languages(languageList(Options.Languages)),
          Downloads(Scryfall, Options.Download, Options.Languages,
                    [this] { count([](KeeperFigures& f) { ++f.Downloads; }); }) {}

    const cardsinfo::Scryfall Scryfall;
    const KeeperOptions Options;
    const DataFolder Folder;
    const std::string Languages;
    const BulkDownloads Downloads;
    CurrentIndex Current;

    asio::io_context Context;
    asio::steady_timer Timer{Context};
    asio::cancellation_signal Stop;
    std::atomic<bool> Stopping{false};
    std::thread Thread;

    // The keeper's thread alone.
    bool ForceNext = false;
    // The files (names in the folder) the index in use was built from; "" for none.
    std::string LoadedDefault;
    std::string LoadedForeign;
    // The folder's version whose files were refused: it is downloaded anew.
    std::optional<FolderState> Distrusted;
    int FailuresInARow = 0;

    // The figures, for the metrics page (read on its thread).
    mutable std::mutex FiguresMutex;
    KeeperFigures Counts;
    Outcome Last = Outcome::None;

    void note(std::string_view text) const {
        platform::notes::OrStandardError(Options.Notes).Write(INDEX_NOTES, text);
    }

    template <class F>
    void count(F change) {
        std::lock_guard lock(FiguresMutex);
        change(Counts);
    }
    void outcome(Outcome what, std::optional<double> buildSeconds = std::nullopt) {
        std::lock_guard lock(FiguresMutex);
        Last = what;
        if (what == Outcome::Built) ++Counts.Built;
        if (what == Outcome::Refused) ++Counts.Refused;
        if (what == Outcome::Failed) ++Counts.Failed;
        if (buildSeconds) Counts.LastBuildSeconds = *buildSeconds;
    }

    // The wait after a failure: FailureRetry, doubled for each failure before it in a row, at
    // most Refresh.
    steady_clock::duration failed() {
        auto wait = std::chrono::duration_cast<steady_clock::duration>(Options.FailureRetry);
        const auto most = std::chrono::duration_cast<steady_clock::duration>(Options.Refresh);
        for (int i = 0; i < FailuresInARow && wait < most; ++i) wait *= 2;
        ++FailuresInARow;
        return std::min(wait, most);
    }

    std::string foreignOf(const FolderState& state) const {
        // An operator who asked for no languages gets none, whatever the folder still holds.
        return state.Foreign && !Languages.empty() ? state.Foreign->Name : std::string();
    }
    bool inUse(const FolderState& state) const {
        return state.Default && state.Default->Name == LoadedDefault &&
               foreignOf(state) == LoadedForeign;
    }

    struct Built {
        std::shared_ptr<const CardIndex> Index;
        double Seconds = 0;
    };

    // The index of the files, or why not. Refuses, too, one with fewer than half the printings
    // of the index in use: a file cut short, or a list Scryfall got wrong.
    BulkResult<Built> build(const IndexFiles& files) {
        const auto began = steady_clock::now();
        auto index = BuildCardIndex(files, &Stopping);
        const double seconds = std::chrono::duration<double>(steady_clock::now() - began).count();
        if (!index) return index.error();
        if (const auto inUse = Current.Get()) {
            const std::size_t before = inUse->Index->Printings();
            if ((*index)->Printings() < before / 2) {
                return Refusal{std::to_string((*index)->Printings()) +
                               " printings, fewer than half of the " + std::to_string(before) +
                               " of the index in use"};
            }
        }
        return Built{std::move(*index), seconds};
    }

    void swapIn(const Built& built, const FolderState& state, std::string_view from) {
        const auto updated = ParseTimestamp(state.Default->UpdatedAt);
        auto inUse = std::make_shared<IndexInUse>();
        inUse->Index = built.Index;
        inUse->UpdatedAt =
            updated ? system_clock::time_point(*updated) : system_clock::time_point();
        Current.Set(std::move(inUse));
        LoadedDefault = state.Default->Name;
        LoadedForeign = foreignOf(state);
        outcome(Outcome::Built, built.Seconds);
        // The builder's scratch space, and the old index when no lookup holds it any more, go
        // back to the system rather than stay in this thread's arena.
        ::malloc_trim(0);
        if (Options.Verbose) {
            std::string text = "an index of " + std::to_string(built.Index->Printings()) +
                               " printings (" + std::to_string(built.Index->Cards()) + " cards, " +
                               std::to_string(built.Index->ForeignPrintings()) +
                               " foreign printings) from ";
            text.append(from).append(" of ").append(state.Default->UpdatedAt);
            text += ", built in " + fixed(built.Seconds) + " s";
            note(text);
        }
    }

    // Builds the index of the folder's version `state` and swaps it in. Files that another
    // instance removed meanwhile (it wrote a newer version) send it to that version; files that
    // are refused are downloaded anew at the next check.
    void load(FolderState state) {
        for (int tries = 0; tries < 3 && !Stopping; ++tries) {
            IndexFiles files{Folder.Of(state.Default->Name), {}};
            if (const auto foreign = foreignOf(state); !foreign.empty()) {
                files.ForeignCards = Folder.Of(foreign);
            }
            auto built = build(files);
            if (Stopping) return;
            if (built) {
                swapIn(*built, state, "the folder's files");
                return;
            }
            auto now = Folder.ReadState();
            if (now && *now != state && now->Default) {
                state = std::move(*now);
                continue;
            }
            note("the folder's files are refused (" + built.error().Reason +
                 "): they are downloaded again; the index in use is kept");
            outcome(Outcome::Refused);
            Distrusted = state;
            return;
        }
    }

    // Loads the folder's version `state` unless it is the one in use or one refused before.
    void loadIfNew(const std::optional<FolderState>& state) {
        if (state && state->Default && !inUse(*state) && Distrusted != state) load(*state);
    }

    bool due(const std::optional<FolderState>& state, system_clock::time_point now) const {
        if (!state || !state->Default || Distrusted == state) return true;
        if (state->Languages != Languages && !Languages.empty()) return true;
        // A check "in the future" is one from before the clock was set back: due as well.
        const auto checked = system_clock::time_point(std::chrono::seconds(state->CheckedAt));
        return checked > now || now - checked >= Options.Refresh;
    }

    // One look at the folder and, when due, at Scryfall: the wait until the next.
    asio::awaitable<steady_clock::duration> round(bool force) {
        const auto poll = std::chrono::duration_cast<steady_clock::duration>(
            std::min<std::chrono::milliseconds>(Options.Poll, Options.Refresh));
        if (auto problem = Folder.Prepare()) {
            note(*problem + "; lookups go to the API");
            outcome(Outcome::Failed);
            co_return failed();
        }
        auto state = Folder.ReadState();
        // Another instance's new version, or this one's from before a restart.
        loadIfNew(state);
        if (!force && !due(state, Options.Now())) co_return poll;

        std::string problem;
        auto lock = Folder.TryLock(&problem);
        if (!lock) {
            if (problem.empty()) {
                // Another instance checks or downloads: its version is taken once it is there.
                co_return std::chrono::duration_cast<steady_clock::duration>(Options.LockRetry);
            }
            note(problem + "; lookups go to the API");
            outcome(Outcome::Failed);
            co_return failed();
        }
        // Again under the lock: what another instance did while this one waited for it.
        state = Folder.ReadState();
        loadIfNew(state);
        if (Stopping || (!force && !due(state, Options.Now()))) co_return poll;
        // Arguments made before the co_await, never inside it: g++ 12 mishandles temporaries of
        // an awaited expression.
        FolderState current = state.value_or(FolderState{});
        co_return co_await check(std::move(current));
    }

    // Whether `file` is to be downloaded into the folder's state `state`.
    bool defaultChanged(const FolderState& state, const BulkFile& file) const {
        return !state.Default || state.Default->UpdatedAt != file.UpdatedAt || Distrusted == state;
    }
    bool foreignDue(const FolderState& state, const BulkFile* file,
                    system_clock::time_point now) const {
        if (Languages.empty() || file == nullptr) return false;
        if (!state.Foreign || state.Languages != Languages || Distrusted == state) return true;
        const auto fetched = system_clock::time_point(std::chrono::seconds(state.ForeignFetchedAt));
        return (fetched > now || now - fetched >= Options.ForeignEvery) &&
               state.Foreign->UpdatedAt != file->UpdatedAt;
    }

    // The folder is this instance's (locked): reads Scryfall's list, downloads what changed,
    // builds, and makes the result the folder's version and the index in use.
    //
    // Each way out records its outcome last, once what it leaves in the folder is there (no
    // partial file), so that whoever waits for the figures finds the folder as the round left it.
    asio::awaitable<steady_clock::duration> check(FolderState state) {
        const auto now = Options.Now();
        std::string list = Scryfall.Api + "/bulk-data";
        auto answer = co_await detail::getFromScryfall(Scryfall, std::move(list));
        if (Stopping) co_return steady_clock::duration(0);
        count([](KeeperFigures& f) { ++f.Checks; });
        std::optional<std::vector<BulkFile>> files;
        if (answer && answer->Status == 200) {
            if (auto parsed = ParseBulkList(answer->Body)) files = std::move(*parsed);
        }
        const BulkFile* defaults = files ? FindBulkFile(*files, DEFAULT_CARDS) : nullptr;
        if (defaults == nullptr) {
            note("Scryfall's list of bulk files did not come (" +
                 (answer ? "status " + std::to_string(answer->Status) : answer.error().message()) +
                 ", or no default_cards in it); the index in use is kept");
            outcome(Outcome::Failed);
            co_return failed();
        }
        const BulkFile* all = FindBulkFile(*files, ALL_CARDS);

        FolderState next = state;
        next.CheckedAt = unixSeconds(now);
        const bool newDefault = defaultChanged(state, *defaults);
        bool newForeign = foreignDue(state, all, now);
        const bool dropForeign = Languages.empty() && state.Foreign.has_value();
        if (!newDefault && !newForeign && !dropForeign) {
            // Current: only the time of the check is news, for the other instances.
            if (auto failedWrite = Folder.WriteState(next)) note(*failedWrite);
            FailuresInARow = 0;
            co_return std::chrono::duration_cast<steady_clock::duration>(Options.Refresh);
        }

        std::optional<PartialFile> defaultPart;
        bool defaultGzip = true;
        if (newDefault) {
            defaultPart.emplace(partialOf(DEFAULT_PREFIX));
            std::filesystem::path path = defaultPart->Path();
            auto fetched = co_await Downloads.Default(*defaults, std::move(path));
            if (Stopping) co_return steady_clock::duration(0);
            if (fetched) {
                defaultPart.reset();
                note("default_cards of " + defaults->UpdatedAt + " did not come whole (" +
                     *fetched + "); the index in use is kept");
                outcome(Outcome::Failed);
                co_return failed();
            }
            defaultGzip = StartsWithGzip(defaultPart->Path());
        }
        std::optional<PartialFile> foreignPart;
        if (newForeign) {
            foreignPart.emplace(partialOf(FOREIGN_PREFIX));
            std::filesystem::path path = foreignPart->Path();
            auto fetched = co_await Downloads.Foreign(*all, std::move(path));
            if (Stopping) co_return steady_clock::duration(0);
            if (fetched) {
                // The default file goes on alone: all_cards is tried again at the next check.
                note("all_cards of " + all->UpdatedAt + " did not come whole (" + *fetched +
                     "); the printed names stay those of before");
                foreignPart.reset();
                outcome(Outcome::Failed);
                newForeign = false;
                if (!newDefault) co_return failed();
            }
        }

        IndexFiles sources;
        sources.DefaultCards =
            defaultPart ? defaultPart->Path() : Folder.Of(state.Default ? state.Default->Name : "");
        if (foreignPart) {
            sources.ForeignCards = foreignPart->Path();
        } else if (const auto before = foreignOf(state); !before.empty() && !dropForeign) {
            sources.ForeignCards = Folder.Of(before);
        }
        auto built = build(sources);
        if (Stopping) co_return steady_clock::duration(0);
        if (!built) {
            defaultPart.reset();
            foreignPart.reset();
            note("the downloaded files are refused (" + built.error().Reason +
                 "); the index in use is kept");
            outcome(Outcome::Refused, 0.0);
            co_return failed();
        }

        // Whole and parsed: the files take their names, and the state file makes them the
        // folder's version. A folder that takes neither keeps its version, and the index in use
        // stays the one built from it: this one is built anew once the folder mends.
        if (defaultPart) {
            const std::string name =
                VersionName(DEFAULT_PREFIX, "", defaults->UpdatedAt, defaultGzip);
            if (auto failedRename = defaultPart->CommitAs(Folder.Of(name))) {
                defaultPart.reset();
                foreignPart.reset();
                co_return folderFailed(*failedRename);
            }
            next.Default = StoredFile{name, defaults->UpdatedAt};
        }
        if (foreignPart) {
            const std::string name = VersionName(FOREIGN_PREFIX, Languages, all->UpdatedAt);
            if (auto failedRename = foreignPart->CommitAs(Folder.Of(name))) {
                foreignPart.reset();
                co_return folderFailed(*failedRename);
            }
            next.Foreign = StoredFile{name, all->UpdatedAt};
            next.Languages = Languages;
            next.ForeignFetchedAt = unixSeconds(now);
        }
        if (dropForeign) {
            next.Foreign.reset();
            next.Languages.clear();
        }
        next.Printings = built->Index->Printings();
        if (auto failedWrite = Folder.WriteState(next)) co_return folderFailed(*failedWrite);
        Folder.RemoveStrays(next);
        Distrusted.reset();
        FailuresInARow = 0;
        swapIn(*built, next, "Scryfall's files");
        co_return std::chrono::duration_cast<steady_clock::duration>(Options.Refresh);
    }

    // Where a download of the files of `prefix` is written until it is whole and built from.
    std::filesystem::path partialOf(std::string_view prefix) const {
        return Folder.Of(std::string(prefix) + "download" + std::string(PARTIAL_SUFFIX));
    }

    steady_clock::duration folderFailed(const std::string& problem) {
        note(problem + "; the index in use is kept");
        outcome(Outcome::Failed);
        return failed();
    }

    asio::awaitable<void> run() {
        // A stop cancels the operation awaited then (a turn, a transfer, a wait); what comes
        // after it sees Stopping, so no await is to throw.
        co_await asio::this_coro::throw_if_cancelled(false);
        while (!Stopping) {
            const bool force = std::exchange(ForceNext, false);
            const auto wait = co_await round(force);
            if (Stopping) break;
            if (ForceNext) continue;  // asked for while the round ran
            Timer.expires_after(wait);
            co_await Timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
};

IndexKeeper::IndexKeeper(const Scryfall& scryfall, KeeperOptions options)
    : impl_(std::make_unique<Impl>(scryfall, std::move(options))) {}

IndexKeeper::~IndexKeeper() {
    if (!impl_->Thread.joinable()) return;
    impl_->Stopping = true;
    asio::post(impl_->Context, [impl = impl_.get()] {
        impl->Timer.cancel();
        impl->Stop.emit(asio::cancellation_type::terminal);
    });
    impl_->Thread.join();
}

void IndexKeeper::Start() {
    Impl* impl = impl_.get();
    auto onEnd = [impl](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            impl->note(std::string("the keeper stopped after a failure: ") + e.what() +
                       "; lookups go to the API, with the index in use");
        }
    };
    asio::co_spawn(impl->Context, impl->run(),
                   asio::bind_cancellation_slot(impl->Stop.slot(), std::move(onEnd)));
    impl->Thread = std::thread([impl] {
        ::pthread_setname_np(::pthread_self(), "card-index");
        impl->Context.run();
    });
}

const CurrentIndex& IndexKeeper::Current() const noexcept { return impl_->Current; }

void IndexKeeper::CheckNow() {
    asio::post(impl_->Context, [impl = impl_.get()] {
        impl->ForceNext = true;
        impl->Timer.cancel();
    });
}

KeeperFigures IndexKeeper::Figures() const {
    std::lock_guard lock(impl_->FiguresMutex);
    return impl_->Counts;
}

void IndexKeeper::ExposeFigures(platform::metrics::Scope& scope) const {
    const Impl* impl = impl_.get();
    scope.Gauge("cardbot_card_index_cards",
                "Printings (card objects of default_cards) in the local card index in use; 0 "
                "before the first build.",
                [impl] {
                    const auto inUse = impl->Current.Get();
                    return inUse ? static_cast<double>(inUse->Index->Printings()) : 0.0;
                });
    scope.Gauge(
        "cardbot_card_index_age_seconds",
        "Seconds since Scryfall's updated_at of the default file of the index in use; 0 "
        "without an index.",
        [impl] {
            const auto inUse = impl->Current.Get();
            if (!inUse) return 0.0;
            return std::chrono::duration<double>(impl->Options.Now() - inUse->UpdatedAt).count();
        });
    scope.Gauge("cardbot_card_index_build_seconds",
                "How long the last build of the card index took, whether swapped in or refused.",
                [impl] {
                    std::lock_guard lock(impl->FiguresMutex);
                    return impl->Counts.LastBuildSeconds;
                });
    const auto counted = [impl](std::uint64_t KeeperFigures::*field) {
        return [impl, field] {
            std::lock_guard lock(impl->FiguresMutex);
            return static_cast<double>(impl->Counts.*field);
        };
    };
    const auto last = [impl](Outcome outcome) {
        return [impl, outcome] {
            std::lock_guard lock(impl->FiguresMutex);
            return impl->Last == outcome ? 1.0 : 0.0;
        };
    };
    constexpr const char* BUILDS = "cardbot_card_index_builds_total";
    constexpr const char* BUILDS_HELP =
        "Rounds that wanted a new card index, by outcome: built (swapped in), refused (a file "
        "truncated, not JSON, or with fewer than half the printings), failed (the list, a "
        "download or the folder failed).";
    constexpr const char* LAST = "cardbot_card_index_last_build";
    constexpr const char* LAST_HELP =
        "1 for the outcome of the last round that wanted a new card index, 0 for the others.";
    const std::tuple<const char*, Outcome, std::uint64_t KeeperFigures::*> outcomes[] = {
        {"built", Outcome::Built, &KeeperFigures::Built},
        {"refused", Outcome::Refused, &KeeperFigures::Refused},
        {"failed", Outcome::Failed, &KeeperFigures::Failed}};
    for (const auto& [name, outcome, field] : outcomes) {
        scope.CounterFunction(BUILDS, BUILDS_HELP, counted(field), {{"outcome", name}});
        scope.Gauge(LAST, LAST_HELP, last(outcome), {{"outcome", name}});
    }
}

}  // namespace cardsinfo::index
