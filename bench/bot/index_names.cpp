// 5. The local card index: distinct names at once answered from the index, at VK's pace instead
// of Scryfall's, and what the index costs the bot in memory, built and while a new one builds.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bot/posters.hpp"
#include "bot/scenarios.hpp"
#include "bot/upstreams.hpp"
#include "cardsinfo/index/data_dir.hpp"
#include "e2e/hosts.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/bulk_data.hpp"
#include "fakes/fake_proxy.hpp"
#include "proc.hpp"
#include "support/bulk_cards.hpp"
#include "support/loopback_http.hpp"
#include "support/query.hpp"
#include "support/read_file.hpp"

namespace botbench {

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Message i comes from peer INDEX_PEERS + i. PostAll and PeerCounts are given this same base, so
// the two have to change together, or the replies would be counted against the wrong peers. The
// value does not fit 32 bits, hence std::int64_t.
constexpr std::int64_t INDEX_PEERS = 7'000'000'000;
using testsupport::SCRYFALL_DATA_HOST;
// The settings of this scenario name no admin port, so this has to equal the bot's default. Its
// bots run one after another in scopes of their own, which is what lets them share the port.
constexpr std::uint16_t ADMIN_PORT = 9180;

// default_cards of `printings` printings of the real English names, and all_cards: the same with
// a Russian printing of every name (its printed name made of Russian words), both
// gzip-compressed as Scryfall serves them. Written once into the build tree and reused.
struct BulkFiles {
    std::string Default;
    std::string All;
};

BulkFiles bulkFiles(const std::vector<std::string>& names, std::size_t printings) {
    // The folder is keyed by the number of printings alone: after a change to the name list or to
    // the card generator, remove it by hand so that the files are written anew.
    const std::filesystem::path dir =
        std::filesystem::path(CARDBOT_BENCH_DATA) / std::to_string(printings);
    const auto defaults = dir / "default-cards.json.gz";
    const auto all = dir / "all-cards.json.gz";
    // all-cards stands for both files, because it gets its final name last, once default-cards is
    // complete as well.
    if (!std::filesystem::exists(all)) {
        std::fprintf(stderr, "bot_bench: index: writing %zu printings to %s\n", printings,
                     dir.c_str());
        std::filesystem::create_directories(dir);
        const auto cards = testsupport::DefaultCardsOf(names, printings);
        const auto russian = testsupport::ForeignPrintingsOf(
            cards, testsupport::GeneratedRussianNames(names.size()));
        {
            // Both writers live in this inner scope, so they are destroyed before the rename below
            // gives all-cards its final name.
            testsupport::BulkFileWriter defaultFile(defaults, true);
            testsupport::BulkFileWriter allFile(all.string() + ".part", true);
            // One running number for both loops, so no two objects of all_cards share it: with 3
            // cards they take 1 to 3 and the Russian printings go on from 4.
            std::uint64_t serial = 1;
            for (const auto& card : cards) {
                // The object is made once and added to both files, so a card found in both is the
                // same there, serial included.
                const std::string object = testsupport::CardObjectJson(card, serial++);
                defaultFile.Add(object);
                allFile.Add(object);
            }
            for (const auto& card : russian)
                allFile.Add(testsupport::CardObjectJson(card, serial++));
        }
        // A run that stops before this line leaves a ".part" behind, which the check above does
        // not look for, so the next run writes both files again.
        std::filesystem::rename(all.string() + ".part", all);
    }
    return {testsupport::ReadFile(defaults.string()), testsupport::ReadFile(all.string())};
}

// 100 names of different cards, spread over the list, that a message can carry as they are.
std::vector<std::string> askedNames(const std::vector<std::string>& names, std::size_t count) {
    std::vector<std::string> usable;
    for (const auto& name : names) {
        if (name.find_first_of("\"\\") == std::string::npos) usable.push_back(name);
    }
    std::vector<std::string> out;
    // With 250 usable names and a count of 100 the step is 2, and the loop takes indices 0, 2, ...
    // 198 before the count stops it. With 60 usable names the quotient is 0, the step becomes 1
    // and all 60 are returned, so the result can be shorter than asked. The count divides here and
    // must not be zero.
    const std::size_t step = std::max<std::size_t>(1, usable.size() / count);
    for (std::size_t i = 0; i < usable.size() && out.size() < count; i += step) {
        out.push_back(usable[i]);
    }
    return out;
}

// Scryfall's two hosts from the bulk data; VK takes every send, counted per peer; any other
// Scryfall request is a lookup or a search the index should have spared, answered "no such card".
class IndexUpstreams {
public:
    IndexUpstreams(std::size_t messages)
        : bulk_("https://" + std::string(SCRYFALL_DATA_HOST)), peers_(INDEX_PEERS, messages) {}

    // Runs on the proxy's threads, several at once, which is why the counters are atomic.
    fakes::Reply Handle(const fakes::RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == testsupport::SCRYFALL_HOST || host == SCRYFALL_DATA_HOST) {
            // The bulk data goes first: what it answers (the list of files and the downloads)
            // never reaches the API counter, which is left with the requests the index should have
            // spared.
            if (auto answered = bulk_.Answer(r)) return *answered;
            api_.fetch_add(1);
            return fakes::Reply::Json(R"({"object":"error","code":"not_found","status":404})", 404);
        }
        if (host == testsupport::VK_HOST) {
            const std::int64_t peer =
                std::strtoll(testsupport::QueryValue(r.Target, "peer_id").c_str(), nullptr, 10);
            // The reply counter grows only when Add returns true, while VK's answer is the same
            // success either way. The wait for the last reply relies on this counter, and the
            // missing and duplicate figures on the counts per peer.
            if (peers_.Add(peer)) replies_.fetch_add(1);
            return fakes::Reply::Json(R"({"response":1})");
        }
        // Whatever is neither Scryfall nor VK lands here, so the figure for store pages takes in a
        // request to any other host too.
        store_.fetch_add(1);
        return fakes::Reply::Text("no such host", 502);
    }

    fakes::BulkData& Bulk() { return bulk_; }
    std::uint64_t Replies() const { return replies_.load(); }
    std::uint64_t ApiRequests() const { return api_.load(); }
    std::uint64_t StorePages() const { return store_.load(); }
    const PeerCounts& Peers() const { return peers_; }

private:
    fakes::BulkData bulk_;
    PeerCounts peers_;
    std::atomic<std::uint64_t> replies_{0};
    std::atomic<std::uint64_t> api_{0};
    std::atomic<std::uint64_t> store_{0};
};

double scraped(std::string_view series) { return testsupport::ScrapedValue(ADMIN_PORT, series); }

// Seconds until the bot's index has `built` builds swapped in (from its start, `began`).
double untilBuilt(int built, Clock::time_point began, std::chrono::seconds limit) {
    // The counter belongs to the bot's process and starts again with it. After a restart the index
    // loaded from the folder is therefore build 1, and the one made from the new download is build
    // 2.
    const bool done = Eventually(
        [built] { return scraped(R"(cardbot_card_index_builds_total{outcome="built"})") >= built; },
        limit, 20ms);
    // -1 says that the limit passed. It goes into the figures as it is and shows in the table as
    // -1.0 s.
    return done ? Seconds(Clock::now() - began) : -1;
}

}  // namespace

// Runs three bots in turn: one without the index for the memory baseline, one that starts on an
// empty folder and answers the names, and one that restarts on the folder the second left behind.
// Each is gone before the next starts. When there are no names, or no state file after the first
// start, it returns early with the reason in BotErrors and the later figures at their defaults.
IndexNamesFigures IndexNames(const Settings& s) {
    IndexNamesFigures f;
    f.Messages = s.IndexMessages;
    const auto names = testsupport::ReadCardNames(CARDBOT_NAMES_FILE);
    if (names.empty()) {
        f.BotErrors = std::string("no names at ") + CARDBOT_NAMES_FILE;
        return f;
    }
    const BulkFiles files = bulkFiles(names, static_cast<std::size_t>(s.IndexPrintings));
    f.Printings = static_cast<std::size_t>(s.IndexPrintings);
    f.DefaultBytes = files.Default.size();
    f.AllBytes = files.All.size();
    const auto asked = askedNames(names, static_cast<std::size_t>(s.IndexMessages));
    // Replaces the number from the settings: askedNames may have found fewer names, and the floor
    // in the table is worked out from what was really posted.
    f.Messages = static_cast<int>(asked.size());

    // Declared before the proxy, whose handler holds a reference to it, so it is destroyed after
    // the proxy.
    IndexUpstreams up(asked.size());
    const auto now = std::chrono::system_clock::now();
    // The first version is dated two hours back and the second, further down, one hour: the second
    // is newer, yet neither lies in the future.
    const std::string v1 = fakes::BulkData::Timestamp(now - 2h);
    up.Bulk().Set("default_cards", {v1, files.Default});
    up.Bulk().Set("all_cards", {v1, files.All});
    fakes::ProxyOptions options;
    // The handler has to see the Host header and the target of requests that the bot sends over
    // HTTPS.
    options.TerminateTls = true;
    options.Threads = 4;
    options.Record = false;
    fakes::FakeProxy proxy(options,
                           [&up](const fakes::RecordedRequest& r) { return up.Handle(r); });
    FlushRedis();
    // Outlives the bots below: the restart finds the index and the state that the first start
    // wrote here.
    testsupport::ScopedTempDir folder("cardbot-bench-index");
    const std::vector<std::string> indexOn = {"CARDBOT_CARD_INDEX=on", "CARDBOT_PRICES=scryfall",
                                              "CARDBOT_DATA_DIR=" + folder.Path().string()};

    // The same bot without the index, for its memory.
    {
        // Takes its prices from Scryfall like the bots with the index, so the difference in memory
        // is down to the index and its keeper.
        testsupport::BotProcess bare(BenchBotSettings(proxy.Url(), {"CARDBOT_PRICES=scryfall"}));
        f.NoIndexKb = StableRssKb(bare.Pid(), 10s);
    }

    // The first start: both files downloaded, all_cards filtered, the index built; then the
    // names at once, with the production pacing.
    {
        // Taken before the process is created, so the figure includes the bot's own start.
        const auto began = Clock::now();
        testsupport::BotProcess bot(BenchBotSettings(proxy.Url(), indexOn));
        f.BotPid = bot.Pid();
        std::fprintf(stderr, "bot_bench: index: bot pid %d\n", static_cast<int>(bot.Pid()));
        f.FirstReady = untilBuilt(1, began, 600s);
        // Read before anything is posted, so that memory taken for messages does not pass for the
        // index.
        f.IndexedKb = StableRssKb(bot.Pid(), 10s);
        // Requests made while the index was being built are left out of the figure by this
        // difference.
        const auto apiBefore = up.ApiRequests();
        const auto posted = Clock::now();
        // As many connections as messages, so that no message queues behind another on the way in.
        PostAll(INDEX_PEERS, static_cast<std::int64_t>(asked.size()),
                static_cast<int>(asked.size()), 2, 0, asked);
        // The limit grows with the messages: 100 of them get 130 s, against a floor of 4.95 s at
        // VK's pace, which leaves room for names that fall back to Scryfall's API. If it runs out,
        // LastReply holds about the limit and AllArrived is false.
        f.AllArrived = Eventually([&] { return up.Replies() >= asked.size(); },
                                  std::chrono::seconds(30 + asked.size()), 1ms);
        f.LastReply = Seconds(Clock::now() - posted);
        std::this_thread::sleep_for(500ms);  // late duplicates
        f.ApiRequests = up.ApiRequests() - apiBefore;
        f.StorePages = up.StorePages();
        for (const char* step : {"exact", "typo", "partial", "api_fallback", "not_found"}) {
            const double n =
                scraped("cardbot_card_index_lookups_total{step=\"" + std::string(step) + "\"}");
            // Steps that were not used are left out, so the text reads like "exact 90, typo 10".
            if (n > 0)
                f.Steps += std::string(f.Steps.empty() ? "" : ", ") + step + " " +
                           std::to_string(static_cast<long>(n));
        }
        f.BotErrors = bot.Errors();
    }
    f.Missing = up.Peers().Missing();
    f.Duplicated = up.Peers().Duplicated();

    // A restart finds the folder's version, and Scryfall a newer one: the index of the folder
    // answers while the new one downloads and builds beside it.
    const cardsinfo::index::DataFolder data(folder.Path());
    auto state = data.ReadState();
    if (!state) {
        f.BotErrors += "\n(no state file after the first start)";
        return f;
    }
    // Puts the last check as far back as it can be, so that the restarted bot has a check for
    // newer files due at once. Written while no bot runs on the folder.
    state->CheckedAt = 0;
    data.WriteState(*state);
    const std::string v2 = fakes::BulkData::Timestamp(now - 1h);
    // Only the version changes and the contents stay, so the memory before and after the swap is
    // that of two indexes of the same cards.
    up.Bulk().Set("default_cards", {v2, files.Default});
    // Two signals between the proxy's threads and this one: "downloading" says that a download was
    // asked for, and "release" lets it go on. The future is shared because more than one download
    // may wait on it.
    std::promise<void> downloading;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;
    up.Bulk().OnDownload([&](const std::string&) {
        // A promise can be set once, and a second set_value would throw, so later downloads skip
        // it and just wait.
        std::call_once(once, [&] { downloading.set_value(); });
        released.wait();
    });
    {
        const auto began = Clock::now();
        testsupport::BotProcess bot(BenchBotSettings(proxy.Url(), indexOn));
        // Downloads are held at this point, so this build can come from the folder alone.
        f.RestartReady = untilBuilt(1, began, 600s);
        downloading.get_future().wait_for(120s);
        // The new files are still held back here, so this is the memory of one index at rest.
        f.BeforeRebuildKb = StableRssKb(bot.Pid(), 10s);
        // Without the reset VmHWM would still carry the peak of the bot's start. It has to come
        // before the release, or the beginning of the rebuild could be missed.
        bench::ResetPeak(bot.Pid());
        release.set_value();
        untilBuilt(2, began, 600s);
        // The peak and the build time are read once the second build is counted, while the process
        // still runs.
        f.RebuildPeakKb = bench::StatusKb(bot.Pid(), "VmHWM");
        f.RebuildSeconds = scraped("cardbot_card_index_build_seconds");
        f.AfterRebuildKb = StableRssKb(bot.Pid(), 10s);
        f.BotErrors += bot.Errors();
    }
    // The hook refers to the promises above, which are destroyed before the proxy and the
    // upstreams are, so it is taken off first.
    up.Bulk().OnDownload(nullptr);
    return f;
}

Table TableOf(const IndexNamesFigures& f) {
    // Takes KB of 1,024 bytes and divides by 1,024 again: 51,200 gives 50.0. The file sizes are
    // brought from bytes to KB before they are passed in.
    const auto mb = [](long kb) { return Fixed(static_cast<double>(kb) / 1024.0, 1); };
    Table t;
    t.Title = "5. card index: " + std::to_string(f.Messages) +
              " distinct real card names at once with CARDBOT_CARD_INDEX=on and Scryfall's "
              "prices, the production pacing; default_cards of " +
              std::to_string(f.Printings) + " printings";
    // The floor counts the gaps between sends, not the sends: 100 messages need 99 gaps of 1/20 s,
    // which is 4.95 s.
    t.Rows = {
        {"bot pid", std::to_string(f.BotPid), "", ""},
        {"bulk files served",
         mb(static_cast<long>(f.DefaultBytes / 1024)) + " / " +
             mb(static_cast<long>(f.AllBytes / 1024)),
         "MB", "default_cards / all_cards, gzip-compressed"},
        {"first start -> index in use", Fixed(f.FirstReady, 1), "s",
         "both downloads, all_cards filtered to ru, the build"},
        {"first post -> last reply", Fixed(f.LastReply, 2), "s",
         (f.AllArrived ? std::string() : "(NOT ALL ARRIVED) ") + "floor " +
             Fixed((f.Messages - 1) / 20.0, 2) + " s at VK's 20 a second"},
        {"requests to Scryfall's API", std::to_string(f.ApiRequests), "",
         "lookups and searches, the list of bulk files aside (store pages " +
             std::to_string(f.StorePages) + ")"},
        {"lookups by step", "", "", f.Steps},
        {"replies per peer", "", "",
         "missing " + std::to_string(f.Missing) + ", duplicate " + std::to_string(f.Duplicated)},
        {"resident memory without the index", mb(f.NoIndexKb), "MB", ""},
        {"resident memory with the index", mb(f.IndexedKb), "MB",
         "the index and its keeper: " + mb(f.IndexedKb - f.NoIndexKb) + " MB"},
        {"restart -> index of the folder in use", Fixed(f.RestartReady, 1), "s", "no download"},
        {"rebuild beside it: peak", mb(f.RebuildPeakKb), "MB",
         "from " + mb(f.BeforeRebuildKb) + " MB before, " + mb(f.AfterRebuildKb) +
             " MB after the swap; the build " + Fixed(f.RebuildSeconds, 1) + " s"},
    };
    if (!f.BotErrors.empty()) t.Rows.push_back({"bot's standard error:", "", "", f.BotErrors});
    return t;
}

}  // namespace botbench
