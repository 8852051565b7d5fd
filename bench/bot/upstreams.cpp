/*
 * Answers the bot's outgoing requests in place of VK, Scryfall and the store, with a card document
 * and a store page built once at construction. LoadProxy passes each request to Upstreams::Handle,
 * which picks the service by Host, counts it and replies. Handle runs on several proxy threads at
 * once, so what it shares is constant, atomic or under a mutex. A scenario can close the Store
 * gate to keep store requests waiting, and reads from PeerCounts which peers got no reply or more
 * than one.
 */
#include "bot/upstreams.hpp"

#include <algorithm>
#include <charconv>

#include "bot/rig.hpp"
#include "e2e/hosts.hpp"
#include "proc.hpp"
#include "support/query.hpp"
#include "support/read_file.hpp"

namespace botbench {

namespace {

// A real Scryfall card document (5 KB), renamed to CARD; without the shared fixtures, a minimal
// one.
std::string cardDocument() {
    // The name is replaced only where the fixture has exactly this text, spacing included;
    // otherwise the minimal document below is used.
    if (const std::string fixtures = testsupport::Fixtures(); !fixtures.empty()) {
        std::string text = testsupport::ReadFile(
            fixtures + "/scryfall/normal_named_fuzzy_aust_com_austere_command.json");
        const std::string from = "\"name\": \"Austere Command\"";
        if (const auto at = text.find(from); at != std::string::npos) {
            text.replace(at, from.size(), std::string("\"name\": \"") + CARD + "\"");
            return text;
        }
    }
    return std::string(R"({"object":"card","name":")") + CARD + R"(","layout":"normal"})";
}

// A results page in the store's layout (PAGE_STRUCTURE.md of the shared fixtures: ten cells
// per row with paired classes, the name link's text starting with a line feed, rows alternating
// their class per printing) with the prices as plain text, as the pages of 2018-2019 had them.
// The saved page of 2015 has sprite prices, which give no offers, and so no reply worth the
// name; 25 rows as on that page.
std::string storePage() {
    std::string page =
        "<html><head><meta charset=\"utf-8\"><title>Search results</title></head><body>"
        "<table id=\"search_results_table\"><tr><td colspan=\"10\"></td></tr>";
    for (int i = 0; i < 25; ++i) {
        // Three rows make one printing, so rows 0-2 take the first class, 3-5 the second, 6-8 the
        // first again. The 25 rows give editions 0 to 8, the last with a single row.
        const std::string row = i / 3 % 2 == 0 ? "deckdbbody" : "deckdbbody2";
        const auto cell = [&](int n, const std::string& content) {
            return "<td class=\"" + row + " search_results_" + std::to_string(n) + "\">" + content +
                   "</td>";
        };
        page += "<tr class=\"" + row + "_row\">";
        // The card's name is written out here and not taken from CARD, so a change of one needs
        // the other.
        page += cell(1, "<b><a href=\"http://sales.starcitygames.com/carddisplay.php?product=" +
                            std::to_string(166804 + i) +
                            "\" class=\"card_popup\">\nLightning Bolt</a></b>");
        page += cell(2, "<a href=\"http://sales.starcitygames.com//category.php?cat=" +
                            std::to_string(5137 + i / 3) + "\">Edition " + std::to_string(i / 3) +
                            " &amp; Promos</a>");
        page += cell(3, "<img src=\"/images/mana/r.gif\" alt=\"R\" class=\"mana\">");
        page += cell(4, "Instant") + cell(5, "") + cell(6, "C");
        page += cell(7, "<a href=\"http://www.starcitygames.com/pages/cardconditions\">" +
                            std::string(i % 3 == 0   ? "NM/M"
                                        : i % 3 == 1 ? "SP"
                                                     : "MP") +
                            "</a>");
        page += cell(8, std::to_string(4 + i) + " in stock");
        // The cents always have two digits, as i * 3 stays at 72 or less: row 8 costs $2.34, row
        // 24 $4.82.
        page += cell(9, "$" + std::to_string(1 + i % 7) + "." + std::to_string(10 + i * 3 % 89));
        page += cell(10, "<input type=\"submit\" value=\"Add to cart\">") + "</tr>\n";
    }
    return page + "</table></body></html>";
}

// The peer of a messages.send; -1 when the target has none.
std::int64_t peerOf(const std::string& target) {
    const std::string value = testsupport::QueryValue(target, "peer_id");
    std::int64_t peer = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), peer);
    // The whole value must be a number: "12x" or an empty value gives -1, which lies below every
    // range of peers and so counts as stray in Handle.
    return ec == std::errc() && end == value.data() + value.size() ? peer : -1;
}

fakes::ProxyOptions loadOptions(unsigned threads) {
    fakes::ProxyOptions options;
    options.TerminateTls = true;
    options.Threads = threads;
    options.Record = false;
    return options;
}

}  // namespace

// Holds back only later calls of Pass; a request already through is not affected.
void Gate::Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

void Gate::Open() {
    {
        // The flag changes under the mutex, so a thread in Pass can't miss the opening between its
        // check and its wait. The notification follows the unlock, so that woken threads don't run
        // into a lock still held here.
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

void Gate::Pass() {
    std::unique_lock lock(mutex_);
    if (open_) return;
    held_.fetch_add(1);
    // The condition is checked again at each wake-up, so a thread that wakes after the gate has
    // closed again goes on waiting and stays counted in held_.
    opened_.wait(lock, [this] { return open_; });
    held_.fetch_sub(1);
}

bool PeerCounts::Add(std::int64_t peer) {
    if (peer < base_ || peer >= base_ + static_cast<std::int64_t>(counts_.size())) return false;
    // Concurrent calls need no lock because the vector keeps its size after construction and each
    // slot is atomic. With a base of 2,000,000,000 and 10,000 slots, the last peer taken is
    // 2,000,009,999.
    counts_[static_cast<std::size_t>(peer - base_)].fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Counts over the whole range given at construction, so a peer that was never posted for is
// missing too.
std::size_t PeerCounts::Missing() const {
    return static_cast<std::size_t>(
        std::count_if(counts_.begin(), counts_.end(), [](const auto& c) { return c.load() == 0; }));
}

std::size_t PeerCounts::Duplicated() const {
    return static_cast<std::size_t>(
        std::count_if(counts_.begin(), counts_.end(), [](const auto& c) { return c.load() > 1; }));
}

Upstreams::Upstreams(std::size_t held)
    : Held(HOLD_PEERS, held),
      Warm(WARM_PEERS, WARM_MESSAGES),
      card_(cardDocument()),
      page_(storePage()) {}

fakes::Reply Upstreams::Handle(const fakes::RecordedRequest& r) {
    const std::string host = r.Header("Host");
    // Has to come before the VK branch: groups.getLongPollServer goes to the same host as
    // messages.send and would otherwise be counted there as a reply.
    if (LongPoll != nullptr && (host.starts_with(LONG_POLL_HOST) ||
                                (host.starts_with(testsupport::VK_HOST) &&
                                 r.Target.starts_with("/method/groups.getLongPollServer")))) {
        return LongPoll->Answer(r);
    }
    if (host.starts_with(testsupport::SCRYFALL_HOST)) {
        ScryfallCount.fetch_add(1);
        return fakes::Reply::Json(card_);
    }
    if (host.starts_with(testsupport::STORE_HOST)) {
        Store.Pass();
        // Counted after the gate, so requests still waiting show in Held() and not yet in
        // StoreCount.
        StoreCount.fetch_add(1);
        fakes::Reply reply;
        reply.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
        reply.Body = page_;
        return reply;
    }
    if (host.starts_with(testsupport::VK_HOST)) {
        if (PacedVk != nullptr) {
            VkCount.fetch_add(1);
            return PacedVk->Answer(r);
        }
        const std::int64_t peer = peerOf(r.Target);
        // Add is tried on each range in turn and counts the peer where it fits. Peers from
        // HIT_PEERS on are not tracked one by one, and a peer below that in neither range is
        // stray.
        if (!Held.Add(peer) && !Warm.Add(peer) && peer < HIT_PEERS) StrayCount.fetch_add(1);
        if (peer >= HIT_PEERS) {
            std::lock_guard lock(sampleMutex_);
            if (vkSample_.empty()) vkSample_ = r.Target;
        }
        // Raised after the peer's own count, so whoever reads this total also sees the peer counts
        // behind it.
        VkCount.fetch_add(1);
        return fakes::Reply::Json(R"({"response":1})");
    }
    StrayCount.fetch_add(1);
    return fakes::Reply::Text("no such service", 404);
}

std::string Upstreams::VkSample() const {
    std::lock_guard lock(sampleMutex_);
    return vkSample_;
}

LoadProxy::LoadProxy(unsigned threads, Upstreams& upstreams) : threads_(threads) {
    // The name must be in place when the proxy starts its threads, so proxy_ is created here in
    // the body and not in the initializer list.
    const bench::ScopedThreadName naming(PROXY_THREAD);  // the proxy's threads take it over
    proxy_ = std::make_unique<fakes::FakeProxy>(
        loadOptions(threads),
        [&upstreams](const fakes::RecordedRequest& r) { return upstreams.Handle(r); });
}

}  // namespace botbench
