// 3. Scryfall's pace for names: distinct free-text messages at once with the production pacing,
// each a fuzzy lookup at /cards/named (2 a second), and the same texts again once the name cache
// holds them.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bot/posters.hpp"
#include "bot/scenarios.hpp"
#include "bot/upstreams.hpp"
#include "e2e/hosts.hpp"
#include "fakes/fake_proxy.hpp"
#include "support/loopback_http.hpp"
#include "support/query.hpp"

namespace botbench {

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// The bases lie a billion apart so the two rounds' peer ids cannot overlap, which lets a reply be
// assigned to its round by id alone. They exceed 32 bits, so ids must stay 64-bit throughout.
constexpr std::int64_t FIRST_ROUND_PEERS = 5'000'000'000;
constexpr std::int64_t SECOND_ROUND_PEERS = 6'000'000'000;
constexpr std::int64_t NAME_CACHE_TTL = 86'400;  // a day, as Scryfall asks

// Scryfall names each card after the text ("card 17" is "Card 17", so each message is a lookup
// and a price entry of its own); the store lists one offer; VK takes every send. The arrival of
// every lookup is kept, for the gaps between them.
class NameUpstreams {
public:
    NameUpstreams(std::int64_t coldBase, std::int64_t warmBase, std::size_t messages)
        : cold_(coldBase, messages), warm_(warmBase, messages) {}

    // Runs on the proxy's threads, several at once, so shared state here is atomic or locked.
    // Hosts are matched by prefix, which also accepts a Host header with a port.
    fakes::Reply Handle(const fakes::RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host.starts_with(testsupport::SCRYFALL_HOST)) {
            std::string name = testsupport::QueryValue(r.Target, "fuzzy");
            // Overwrites the first letter, so the guard against an empty name is needed. The name
            // goes into the JSON as it is, so message texts must hold nothing that needs escaping.
            if (!name.empty()) name[0] = 'C';
            {
                std::lock_guard lock(mutex_);
                // The time is taken under the lock, so the vector's order is the order of the
                // times, which the gap calculation relies on.
                lookups_.push_back(Clock::now());
            }
            return fakes::Reply::Json(R"({"object":"card","name":")" + name +
                                      R"(","layout":"normal"})");
        }
        if (host.starts_with(testsupport::STORE_HOST)) {
            store_.fetch_add(1);
            return fakes::Reply::Text(
                "<table><tr class=\"deckdbbody_row\"><td class=\"search_results_1\"><b><a "
                "href=\"/p/1\">Card</a></b></td><td class=\"search_results_2\">Alpha</td><td "
                "class=\"search_results_9\">$1.50</td></tr></table>");
        }
        if (host.starts_with(testsupport::VK_HOST)) {
            const std::string peer = testsupport::QueryValue(r.Target, "peer_id");
            // A missing or non-numeric peer_id gives 0, which lies in neither round's range.
            const std::int64_t id = std::strtoll(peer.c_str(), nullptr, 10);
            // The warm set is tried only if the cold one does not take the id. A send that neither
            // takes is still answered as a success but does not advance the count that runRound
            // waits on.
            if (cold_.Add(id) || warm_.Add(id)) replies_.fetch_add(1);
            return fakes::Reply::Json(R"({"response":1})");
        }
        return fakes::Reply::Text("no such service", 404);
    }

    // Returns a copy made under the lock, because proxy threads may still be appending while the
    // caller reads.
    std::vector<Clock::time_point> Lookups() const {
        std::lock_guard lock(mutex_);
        return lookups_;
    }
    std::uint64_t Replies() const { return replies_.load(); }
    std::uint64_t StorePages() const { return store_.load(); }
    std::size_t Missing() const { return cold_.Missing() + warm_.Missing(); }
    std::size_t Duplicated() const { return cold_.Duplicated() + warm_.Duplicated(); }

private:
    PeerCounts cold_;
    PeerCounts warm_;
    std::atomic<std::uint64_t> replies_{0};
    std::atomic<std::uint64_t> store_{0};
    // Guards lookups_ alone; mutable so that the const reader can lock it.
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> lookups_;
};

// Posts `messages` events at once (one connection each) and waits for their replies.
NameRound runRound(NameUpstreams& up, std::int64_t peerBase, int messages) {
    NameRound r;
    // The counters run on across both rounds, so each round's figures are differences from these
    // values, which must be read before the first post.
    const auto lookupsBefore = up.Lookups().size();
    const auto repliesBefore = up.Replies();
    const auto storeBefore = up.StorePages();
    const auto began = Clock::now();
    PostAll(peerBase, messages, messages, 2, messages);
    // The limit grows with the load: 100 messages get 130 s, against about 50 s at two lookups a
    // second. On a timeout LastReply is merely the time waited, and AllArrived stays false to say
    // so.
    r.AllArrived = Eventually(
        [&] { return up.Replies() - repliesBefore >= static_cast<std::uint64_t>(messages); },
        std::chrono::seconds(30 + messages), 1ms);
    r.LastReply = Seconds(Clock::now() - began);
    const auto lookups = up.Lookups();
    r.Lookups = lookups.size() - lookupsBefore;
    r.StorePages = up.StorePages() - storeBefore;
    std::vector<double> gaps;
    // Starts one past this round's first lookup, so the pause between rounds is not taken for a
    // gap. After 100 earlier lookups the first gap is between indexes 100 and 101; with fewer than
    // two new lookups the loop does not run.
    for (std::size_t i = lookupsBefore + 1; i < lookups.size(); ++i) {
        gaps.push_back(Seconds(lookups[i] - lookups[i - 1]));
    }
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) {
        r.MinGap = gaps.front();
        // With 99 gaps this is index 49, the exact middle; with an even number it is the upper of
        // the two middle values.
        r.MedianGap = gaps[gaps.size() / 2];
    }
    return r;
}

}  // namespace

NamePaceFigures NamePace(const Settings& s) {
    NamePaceFigures f;
    f.Messages = s.NameMessages;
    const auto count = static_cast<std::size_t>(s.NameMessages);
    NameUpstreams up(FIRST_ROUND_PEERS, SECOND_ROUND_PEERS, count);
    fakes::ProxyOptions options;
    options.TerminateTls = true;
    options.Threads = 4;
    options.Record = false;
    // The handler holds `up` by reference, so `up` must be declared before the proxy and outlive
    // it.
    fakes::FakeProxy proxy(options,
                           [&up](const fakes::RecordedRequest& r) { return up.Handle(r); });
    // The only flush: the first round must find no names in Redis, and the second depends on what
    // the first left there.
    FlushRedis();
    // The production pace (no interval settings) and the name cache on.
    testsupport::BotProcess bot(BenchBotSettings(
        proxy.Url(), {"CARDBOT_NAME_CACHE_TTL=" + std::to_string(NAME_CACHE_TTL)}));
    f.BotPid = bot.Pid();
    std::fprintf(stderr, "bot_bench: name pace: bot pid %d\n", static_cast<int>(bot.Pid()));
    f.Cold = runRound(up, FIRST_ROUND_PEERS, s.NameMessages);
    // Must follow the cold round with the same message count, so that the texts repeat, while new
    // peer ids keep its replies apart from the first round's.
    f.Warm = runRound(up, SECOND_ROUND_PEERS, s.NameMessages);
    std::this_thread::sleep_for(500ms);  // late duplicates
    f.Missing = up.Missing();
    f.Duplicated = up.Duplicated();
    f.BotErrors = bot.Errors();
    return f;
}

Table TableOf(const NamePaceFigures& f) {
    const auto rows = [](const std::string& what, const NameRound& r) {
        std::vector<Row> out = {
            {what + ": first post -> last reply", Fixed(r.LastReply, 2), "s",
             r.AllArrived ? "" : "(NOT ALL ARRIVED)"},
            {"lookups that reached Scryfall", std::to_string(r.Lookups), "",
             "(store pages " + std::to_string(r.StorePages) + ")", 1},
        };
        // Gaps exist only between two or more lookups, the same condition under which runRound
        // fills them in; a fully cached round leaves this row out.
        if (r.Lookups > 1) {
            out.push_back({"gap between lookups: least / median",
                           Fixed(r.MinGap * 1000, 1) + " / " + Fixed(r.MedianGap * 1000, 1), "ms",
                           "", 1});
        }
        return out;
    };
    Table t;
    t.Title = "3. name pace: " + std::to_string(f.Messages) +
              " distinct free-text messages at once, the production pacing (/cards/named 500 ms "
              "apart), name cache on";
    t.Rows = {{"bot pid", std::to_string(f.BotPid), "", ""}};
    for (auto& row : rows("every name new", f.Cold)) t.Rows.push_back(std::move(row));
    for (auto& row : rows("the same texts again", f.Warm)) t.Rows.push_back(std::move(row));
    // The first lookup waits for nothing, so 100 messages have 99 intervals of half a second: 49.5
    // s.
    t.Rows.push_back({"expected, every name new", Fixed((f.Messages - 1) * 0.5, 1), "s",
                      "((messages - 1) x 500 ms)"});
    t.Rows.push_back(
        {"replies per peer", "", "",
         "missing " + std::to_string(f.Missing) + ", duplicate " + std::to_string(f.Duplicated)});
    if (!f.BotErrors.empty()) t.Rows.push_back({"bot's standard error:", "", "", f.BotErrors});
    return t;
}

}  // namespace botbench
