#include "faults/dialogue.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run.hpp"
#include "vk/handlers_internal.hpp"

// The sanitizers' allocator interface, where a sanitizer provides it (GCC 12 ships no header).
extern "C" {
// Weak, so the program links without a sanitizer too; the address is then null and has to be
// tested before a call.
__attribute__((weak)) void __sanitizer_purge_allocator();
__attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();
}

namespace faults {

namespace asio = boost::asio;
using fakes::RecordedRequest;
using fakes::Reply;

namespace {

// How far a footprint may stray from where it was before a storm and still count as settled.
// Generous on purpose: connection caches (curl's, up to 64 per host, the Redis pool's, and the
// fakes' server sides of them, all in this process) legitimately hold a varying number of sockets
// and buffers, more so when a slow build times transfers out: the margin holds one host's whole
// cache, both sides of it, and the Redis pool's beside it (96 did not: a loaded machine's second
// storm left 98 more). A connection leaked per message costs two descriptors here, so a storm of
// a hundred goes well beyond the margin.
constexpr std::size_t FD_MARGIN = 2 * 64 + 32;
constexpr std::size_t RSS_MARGIN = std::size_t{64} << 20;
constexpr std::size_t HEAP_MARGIN = std::size_t{8} << 20;
constexpr auto SETTLING = 10s;

// The second number in statm is the resident size in pages: 5000 pages of 4096 bytes give 20480000
// bytes. A file that cannot be read gives 0.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    // Listing the folder opens a descriptor that appears in the listing itself.
    return n - 1;  // the iterator's own
}

// Bounds growth alone: with a base of 40 and a margin of 96, 136 passes and 137 does not, while a
// drop below the base passes. Adding to the base avoids the unsigned wrap that now - base would
// give after a drop.
bool within(std::size_t now, std::size_t base, std::size_t margin) { return now <= base + margin; }

bool settledTo(const Footprint& now, const Footprint& base) {
    return within(now.Fds, base.Fds, FD_MARGIN) &&
           within(now.RssBytes, base.RssBytes, RSS_MARGIN) &&
           within(now.HeapBytes, base.HeapBytes, HEAP_MARGIN);
}

// The request is taken by value because the coroutine starts after the caller's temporary is gone;
// the services are held by reference and must outlive the run.
asio::awaitable<void> search(vk::MessageRequest req, const vk::Services& services,
                             std::chrono::milliseconds delay) {
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_await vk::detail::handleSearch(std::move(req), services);
}

}  // namespace

Footprint Measure() {
    // Both releases come before the readings, or freed memory still kept by the allocator would
    // count as resident.
    if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
    ::malloc_trim(0);
    Footprint f;
    f.Fds = openDescriptors();
    f.RssBytes = residentBytes();
    // Asks the allocator that is really serving the process, as malloc's own statistics would not
    // describe a sanitizer's heap.
    f.HeapBytes = __sanitizer_get_current_allocated_bytes != nullptr
                      ? __sanitizer_get_current_allocated_bytes()
                      : ::mallinfo2().uordblks;
    return f;
}

std::ostream& operator<<(std::ostream& os, const Footprint& f) {
    return os << f.Fds << " descriptors, " << (f.RssBytes >> 10) << " KiB resident, "
              << (f.HeapBytes >> 10) << " KiB heap";
}

// Storm("down", 2) gives {1000, "card-down-0"} and {1001, "card-down-1"}. Distinct peers let
// expectReplies tell the replies apart.
std::vector<Ask> Storm(std::string_view tag, int count, std::int64_t firstPeer) {
    std::vector<Ask> asks;
    for (int i = 0; i < count; ++i) {
        asks.push_back({firstPeer + i, "card-" + std::string(tag) + "-" + std::to_string(i)});
    }
    return asks;
}

Dialogue::Dialogue(std::optional<std::chrono::milliseconds> requestTimeout)
    : SearchRig({.FakeThreads = 2, .Record = false, .RequestTimeout = requestTimeout},
                healthyScryfall(), healthyStore()) {}

fakes::Handler Dialogue::healthyScryfall() {
    return [](const RecordedRequest& r) {
        return Reply::Json(CardJson(QueryValue(r.Target, "fuzzy")));
    };
}

fakes::Handler Dialogue::healthyStore() {
    return [](const RecordedRequest&) { return Reply::Text(ResultsPage(3)); };
}

// A non-empty `delays` must have an entry for every ask, since it is indexed by the ask's
// position. Creating the coroutines runs none of their code; they start in RunTasks.
void Dialogue::runAll(const vk::Services& services, const std::vector<Ask>& asks,
                      std::chrono::milliseconds limit,
                      const std::vector<std::chrono::milliseconds>& delays) {
    std::vector<asio::awaitable<void>> tasks;
    for (std::size_t i = 0; i < asks.size(); ++i) {
        tasks.push_back(search(testsupport::MessageNew(asks[i].Text, asks[i].Peer), services,
                               delays.empty() ? 0ms : delays[i]));
    }
    testsupport::RunTasks(context_, std::move(tasks), limit);
}

void Dialogue::runAllOnClock(const vk::Services& services, const std::vector<Ask>& asks,
                             testsupport::TestClock& clock, const std::function<bool()>& settled,
                             std::chrono::milliseconds limit) {
    std::size_t done = 0;
    for (const auto& ask : asks) {
        asio::co_spawn(context_, search(testsupport::MessageNew(ask.Text, ask.Peer), services, 0ms),
                       [&done](std::exception_ptr e) {
                           ++done;
                           testsupport::Rethrow(e);
                       });
    }
    testsupport::RunOnClock(
        context_, clock, [&] { return done == asks.size(); }, settled,
        testsupport::TestClock::duration::max(), limit);
}

// The peers in `asks` must be distinct: two asks from one peer would both find two replies and
// both be reported.
void Dialogue::expectReplies(const std::vector<Ask>& asks,
                             const std::function<std::string(const Ask&)>& want,
                             const std::map<std::int64_t, std::vector<std::string>>& sent) {
    std::vector<std::string> faults;
    for (const auto& ask : asks) {
        const auto it = sent.find(ask.Peer);
        const std::string text = want(ask);
        if (it == sent.end()) {
            faults.push_back("peer " + std::to_string(ask.Peer) + " got no reply");
        } else if (it->second.size() != 1) {
            faults.push_back("peer " + std::to_string(ask.Peer) + " got " +
                             std::to_string(it->second.size()) + " replies");
        } else if (it->second[0] != text) {
            faults.push_back("peer " + std::to_string(ask.Peer) + " got \"" + it->second[0] +
                             "\", wanted \"" + text + "\"");
        }
    }
    // Catches replies to peers nobody asked for, which the loop above cannot see: asks from 1, 2
    // and 3 with replies to 1, 2, 3 and 9 pass it, but the total is 4 against 3.
    std::size_t total = 0;
    for (const auto& [peer, texts] : sent) total += texts.size();
    if (total != asks.size()) {
        faults.push_back(std::to_string(total) + " replies in all for " +
                         std::to_string(asks.size()) + " messages");
    }
    // Five are enough to recognise a pattern without flooding the log when a whole storm fails.
    std::ostringstream shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(faults.size(), 5); ++i) {
        shown << "\n  " << faults[i];
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first:" << shown.str();
}

void Dialogue::expectReplies(const std::vector<Ask>& asks,
                             const std::map<std::int64_t, std::vector<std::string>>& sent) {
    expectReplies(
        asks, [](const Ask& ask) { return OffersReply(ask.Text); }, sent);
}

Footprint Dialogue::settledFootprint() {
    testsupport::RunFor(context_, 200ms);
    return Measure();
}

void Dialogue::expectSettledTo(const Footprint& base) {
    const auto deadline = std::chrono::steady_clock::now() + SETTLING;
    Footprint now = Measure();
    // Running the loop between readings, instead of sleeping, lets its pending handlers complete
    // and release what they hold.
    while (!settledTo(now, base) && std::chrono::steady_clock::now() < deadline) {
        testsupport::RunFor(context_, 200ms);
        now = Measure();
    }
    EXPECT_TRUE(settledTo(now, base)) << "before: " << base << "\nafter:  " << now;
    // In the log of a passing run too, to show how close to the margins it came.
    std::cout << "footprint before: " << base << "; after: " << now << std::endl;
}

void Dialogue::expectSettledToFirst(std::optional<Footprint>& base) {
    // The first round checks nothing, so growth shows from the second call on; what the first
    // storm warmed up is part of the base.
    if (base) {
        expectSettledTo(*base);
    } else {
        base = settledFootprint();
    }
}

}  // namespace faults
