#pragma once
// The search dialogue's surroundings, built in process as main builds them, for the tests that
// run the dialogue itself (tests/vk/search_test.cpp) and the fault tests (tests/faults/): what
// it reaches the outside through, the fakes that stand in for the outside, and a real
// redis-server as the cache. Header-only; a binary that uses it links svc_vk, cardbot_fakes and
// cardbot_redis_support.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "caching/client.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/limiter.hpp"
#include "platform/random.hpp"
#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/query.hpp"
#include "support/redis_server.hpp"
#include "support/vk_answers.hpp"
#include "vk/handlers.hpp"

namespace testsupport {

// A "message_new" event from `peer` saying `text`, as the endpoint hands it to the search.
inline vk::MessageRequest MessageNew(std::string text, std::int64_t peer) {
    vk::MessageRequest req;
    req.Type = "message_new";
    req.Object = {std::move(text), peer};
    return req;
}

// The messages.send requests that reached a fake VK: their texts by peer, in arrival order.
// Filled from the fake's threads.
class Mailbox {
public:
    void Add(std::string_view target) {
        std::int64_t peer = 0;
        try {
            peer = std::stoll(QueryValue(target, "peer_id"));
        } catch (const std::exception&) {
            peer = -1;  // no readable peer: shows up as a reply to nobody who asked
        }
        std::lock_guard lock(mutex_);
        sent_[peer].push_back(QueryValue(target, "message"));
    }
    std::map<std::int64_t, std::vector<std::string>> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }

private:
    std::mutex mutex_;
    std::map<std::int64_t, std::vector<std::string>> sent_;
};

struct SearchRigOptions {
    unsigned FakeThreads = 1;
    // Whether the fakes keep every request (Requests()); off for storms, whose records would
    // blur a count of the process's memory. The mailbox is filled either way.
    bool Record = true;
};

// A fixture with the fakes of Scryfall and VK (HTTPS with the test CA) and of the store (plain
// HTTP), each on its own port; the shared cache client pointed at a redis-server of the
// fixture's own for its life; and the HTTP client, Scryfall limiter, parser pool and random
// source that main makes, with two differences: a whole-request bound of 2 s instead of 40,
// so that a peer that never answers costs a test two seconds, and no pace between lookups or
// sends (the outbox differs more: see outbox()).
class SearchRig : public testing::Test {
protected:
    SearchRig(SearchRigOptions options, fakes::Handler scryfall, fakes::Handler store)
        : scryfall_({.Tls = true, .Threads = options.FakeThreads, .Record = options.Record},
                    std::move(scryfall)),
          store_({.Threads = options.FakeThreads, .Record = options.Record}, std::move(store)),
          vk_({.Tls = true, .Threads = options.FakeThreads, .Record = options.Record},
              vkAnswering()) {
        caching::detail::ResetClient();
        caching::Configure("127.0.0.1", redis_.Port());
    }
    ~SearchRig() override { caching::detail::ResetClient(); }

    // The services with the fakes' origins, or the ones given (a faulty peer's).
    vk::Services services(std::string scryfall = {}, std::string store = {}, std::string vk = {}) {
        return {
            .Scryfall = {http_, limiter_,
                         scryfall.empty() ? scryfall_.Origin() : std::move(scryfall)},
            .Store = {http_, store.empty() ? store_.Origin() : std::move(store),
                      work_.get_executor()},
            .Vk = outbox(vk.empty() ? vk_.Origin() : std::move(vk)),
        };
    }

    // The outbox to `api` as main makes it, but unpaced (vkLimits_), resending after 10 ms
    // instead of 1 s (the schedule takes 310 ms instead of 31 s) and noting on notes_.
    vk::Outbox outbox(std::string api) {
        return {.Http = http_,
                .Random = random_,
                .Api = std::move(api),
                .Limits = vkLimits_,
                .ResendBase = std::chrono::milliseconds(10),
                .Notes = &notes_.Sink()};
    }

    // A VK that puts every messages.send in the mailbox and answers `answer`: the fake VK's
    // handler from the start.
    fakes::Handler vkAnswering(fakes::Reply answer = VkAccepted()) {
        return [this, answer = std::move(answer)](const fakes::RecordedRequest& r) {
            mailbox_.Add(r.Target);
            return answer;
        };
    }

    const std::string caFile_ = fakes::TrustTestCa();  // first: the client below reads it
    CapturedNotes notes_;  // what the outbox notes on standard error; outlives what writes there
    RedisServer redis_;
    boost::asio::io_context context_;
    boost::asio::thread_pool work_{2};  // the parser pool, as in main
    Mailbox mailbox_;                   // before the fake VK, whose handler fills it
    fakes::FakeServer scryfall_;
    fakes::FakeServer store_;
    fakes::FakeServer vk_;
    platform::http::Client http_{{.RequestTimeout = std::chrono::seconds(2)}};
    platform::limits::Limiter limiter_{
        cardsinfo::ScryfallLimits(std::chrono::milliseconds(0), std::chrono::milliseconds(0))};
    platform::Random random_{7};
    platform::limits::Limiter vkLimits_{{{std::string(vk::SEND_LIMIT), std::chrono::seconds(0)}}};
};

}  // namespace testsupport
