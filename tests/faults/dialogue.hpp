#pragma once
// The search dialogue run in process, as the callback endpoint starts it, in the search rig
// (loopback fakes of Scryfall, the store and VK, a real redis-server): what a test of misbehaving
// services shares.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/query.hpp"
#include "support/search_rig.hpp"
#include "support/store_pages.hpp"
#include "support/test_clock.hpp"
#include "support/vk_answers.hpp"
#include "vk/handlers.hpp"

namespace faults {

using namespace std::chrono_literals;

using testsupport::CardJson;
using testsupport::NoOffersReply;
using testsupport::OffersReply;
using testsupport::QueryValue;
using testsupport::ResultsPage;
using testsupport::VkAccepted;

// What the process holds: open descriptors, resident memory and live heap (the sanitizer
// allocator's count when there is one, else malloc's), measured after the allocator has handed
// back to the system what it can (the sanitizers' quarantine and caches included).
struct Footprint {
    std::size_t Fds = 0;
    std::size_t RssBytes = 0;
    std::size_t HeapBytes = 0;
};
Footprint Measure();
std::ostream& operator<<(std::ostream& os, const Footprint& f);

// One user message: the conversation and the text.
struct Ask {
    std::int64_t Peer = 0;
    std::string Text;
};

// `count` messages "card-<tag>-<i>" from peers `firstPeer` + i: each asks for a card of its own,
// which the fake Scryfall names after the text.
std::vector<Ask> Storm(std::string_view tag, int count, std::int64_t firstPeer = 1000);

// The search dialogue in its rig, with storms of messages and a check of what they leave behind.
// The fakes run two threads each and keep no records: what VK took is in the mailbox.
class Dialogue : public testsupport::SearchRig {
protected:
    // With the rig's bound on a whole request: the bot's own unless given
    // (testsupport::HOLDING_PEER_BOUND for a peer that holds its answer).
    explicit Dialogue(std::optional<std::chrono::milliseconds> requestTimeout = {});

    // Starts the dialogue for every message at once, each after its delay (none if `delays` is
    // empty), and returns once every one has ended; fails the test when that takes longer than
    // `limit` (the bound a message must be answered within).
    void runAll(const vk::Services& services, const std::vector<Ask>& asks,
                std::chrono::milliseconds limit = 20s,
                const std::vector<std::chrono::milliseconds>& delays = {});
    // The same with a limit on `clock`: the loop runs on testsupport::RunOnClock, which moves
    // the clock whenever `settled()` says that nothing it times is under way.
    void runAllOnClock(const vk::Services& services, const std::vector<Ask>& asks,
                       testsupport::TestClock& clock, const std::function<bool()>& settled,
                       std::chrono::milliseconds limit = 20s);

    // Checks that every message got exactly one reply, to its own peer, with the text `want`
    // gives for it, and that nothing else was sent; `sent` is what the fake VK took.
    void expectReplies(const std::vector<Ask>& asks,
                       const std::function<std::string(const Ask&)>& want,
                       const std::map<std::int64_t, std::vector<std::string>>& sent);
    // The same, each reply being the store's offers for the card its message named: what the
    // healthy fakes make of every message.
    void expectReplies(const std::vector<Ask>& asks,
                       const std::map<std::int64_t, std::vector<std::string>>& sent);

    // Runs the loop until the footprint is back within the leak margins of `base` or the
    // settling time is up, and checks it then.
    void expectSettledTo(const Footprint& base);

    // The footprint once connection caches have had a moment to settle.
    Footprint settledFootprint();

    // A storm's footprint step: the first call (with `base` empty) takes the settled footprint as
    // the base, every later one checks that the process is back where that first storm left it.
    void expectSettledToFirst(std::optional<Footprint>& base);

    // What the fakes answer when nothing is wrong: Scryfall with a card named after the fuzzy
    // text (so that every message has a card of its own), the store with ResultsPage(3).
    static fakes::Handler healthyScryfall();
    static fakes::Handler healthyStore();
};

}  // namespace faults
