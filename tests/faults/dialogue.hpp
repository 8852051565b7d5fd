#pragma once
// The search dialogue run in process, as the callback endpoint starts it, against loopback fakes
// of Scryfall and VK (HTTPS with the test CA), of the store (plain HTTP) and a real redis-server:
// what a test of misbehaving services shares.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/pacer.hpp"
#include "platform/random.hpp"
#include "support/query.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"
#include "vk/handlers.hpp"

namespace faults {

using namespace std::chrono_literals;

using testsupport::CardJson;
using testsupport::NoOffersReply;
using testsupport::OffersReply;
using testsupport::QueryValue;
using testsupport::ResultsPage;

// VK's answer to a messages.send that it took.
fakes::Reply VkAccepted();

// The messages.send requests that reached a fake VK, by peer, in arrival order. Filled from the
// fake's threads.
class Mailbox {
public:
    void Add(std::string_view target);
    std::map<std::int64_t, std::vector<std::string>> Take();

private:
    std::mutex mutex_;
    std::map<std::int64_t, std::vector<std::string>> sent_;
};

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

class Dialogue : public testing::Test {
protected:
    Dialogue();
    ~Dialogue() override;

    // The services with the fakes' origins, or the ones given (a faulty peer's).
    vk::Services services(std::string scryfall = {}, std::string store = {}, std::string vk = {});

    // Starts the dialogue for every message at once, each after its delay (none if `delays` is
    // empty), and returns once every one has ended; fails the test when that takes longer than
    // `limit` (the bound a message must be answered within).
    void runAll(const vk::Services& services, const std::vector<Ask>& asks,
                std::chrono::milliseconds limit = 20s,
                const std::vector<std::chrono::milliseconds>& delays = {});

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
    // A VK that puts every messages.send in the mailbox and answers `answer`.
    fakes::Handler vkAnswering(fakes::Reply answer = VkAccepted());

    const std::string caFile_ = fakes::TrustTestCa();  // first: the client below reads it
    testsupport::RedisServer redis_;
    boost::asio::io_context context_;
    boost::asio::thread_pool work_{2};  // the parser pool and the pacer's timer, as in main
    Mailbox mailbox_;
    fakes::FakeServer scryfall_;
    fakes::FakeServer store_;
    fakes::FakeServer vk_;
    // The bot's bounds but a whole-request time-out of 2 s, so that a peer that never answers
    // costs a test two seconds instead of forty.
    platform::http::Client http_{{.RequestTimeout = 2s}};
    platform::limits::Pacer pacer_{work_.get_executor(), 0ms};
    platform::Random random_{7};
};

}  // namespace faults
