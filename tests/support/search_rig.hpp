#pragma once
// The search dialogue's surroundings, built in process by the bot's own composition root, for
// the tests that run the dialogue itself (tests/vk/search_test.cpp) and the fault tests
// (tests/faults/): what it reaches the outside through, the fakes that stand in for the outside,
// and a real redis-server as the cache. Header-only; a binary that uses it links svc_app,
// cardbot_fakes and cardbot_redis_support.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/clients.hpp"
#include "app/overrides.hpp"
#include "config/settings.hpp"
#include "endpoints.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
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
        ++count_;
    }
    // The requests added since the mailbox was made, those taken included.
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::map<std::int64_t, std::vector<std::string>> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }

private:
    std::mutex mutex_;
    std::map<std::int64_t, std::vector<std::string>> sent_;
    std::size_t count_ = 0;
};

// The whole-request bound of a test whose peer holds its answer (never answers, or answers
// late): the hold costs the test that long. Every healthy peer in the test must answer within
// it, so it is only for tests where that bound is what they are about.
inline constexpr std::chrono::milliseconds HOLDING_PEER_BOUND{2'000};

struct SearchRigOptions {
    unsigned FakeThreads = 1;
    // Whether the fakes keep every request (Requests()); off for storms, whose records would
    // blur a count of the process's memory. The mailbox is filled either way.
    bool Record = true;
    // The HTTP client's bound on a whole request: the bot's own (40 s) unless set, which no
    // loopback fake comes near however busy the machine, so that a slow run never turns a healthy
    // answer into a failure; HOLDING_PEER_BOUND for a test of a peer that holds its answer.
    std::optional<std::chrono::milliseconds> RequestTimeout{};
};

// A fixture with the fakes of Scryfall and VK (HTTPS with the test CA) and of the store (plain
// HTTP), each on its own port; a redis-server of the fixture's own as the cache; and the bot's
// clients (app::Clients) built on them from settings() with overrides(): the whole-request bound
// of the options, no pace between lookups or sends, resends after 10 ms instead of 1 s (the
// schedule takes 310 ms instead of 31 s), VK's error 6 holding the sends for 10 ms and counting
// among the resends as every failure that heals does (its own resends have tests of their own),
// and notes on notes_. A test that needs other clients (another bound, a pace, another Redis)
// builds its own from the same three.
class SearchRig : public testing::Test {
protected:
    SearchRig(SearchRigOptions options, fakes::Handler scryfall, fakes::Handler store)
        : requestTimeout_(options.RequestTimeout),
          scryfall_({.Tls = true, .Threads = options.FakeThreads, .Record = options.Record},
                    std::move(scryfall)),
          store_({.Threads = options.FakeThreads, .Record = options.Record}, std::move(store)),
          vk_({.Tls = true, .Threads = options.FakeThreads, .Record = options.Record},
              vkAnswering()) {}

    // The bot's settings as the rig runs it: test mode (no notes of store pages without rows),
    // the cache on the rig's redis-server, every other setting at its default.
    config::Settings settings() const {
        config::Settings settings;
        settings.Mode = platform::http::Mode::Test;
        settings.Redis.Host = "127.0.0.1";
        settings.Redis.Port = redis_.Port();
        return settings;
    }
    Endpoints endpoints() const {
        return {.VkApi = vk_.Origin(), .Scryfall = scryfall_.Origin(), .Store = store_.Origin()};
    }
    app::Overrides overrides() {
        return {.RequestTimeout = requestTimeout_,
                .ResendBase = std::chrono::milliseconds(10),
                .TooManyHold = std::chrono::milliseconds(10),
                .TooManyWithin = std::chrono::milliseconds(0),
                .Unpaced = true,
                .Notes = &notes_.Sink()};
    }

    // The services with the fakes' origins, or the ones given (a faulty peer's).
    vk::Services services(std::string scryfall = {}, std::string store = {}, std::string vk = {}) {
        Endpoints to = endpoints();
        if (!scryfall.empty()) to.Scryfall = std::move(scryfall);
        if (!store.empty()) to.Store = std::move(store);
        if (!vk.empty()) to.VkApi = std::move(vk);
        return clients_.ServicesFor(to);
    }

    // A VK that puts every messages.send in the mailbox and answers `answer`: the fake VK's
    // handler from the start.
    fakes::Handler vkAnswering(fakes::Reply answer = VkAccepted()) {
        return [this, answer = std::move(answer)](const fakes::RecordedRequest& r) {
            mailbox_.Add(r.Target);
            return answer;
        };
    }

    const std::optional<std::chrono::milliseconds> requestTimeout_;
    const std::string caFile_ = fakes::TrustTestCa();  // first: the clients below read it
    CapturedNotes notes_;  // what the bot notes; outlives what writes there
    RedisServer redis_;
    boost::asio::io_context context_;
    Mailbox mailbox_;  // before the fake VK, whose handler fills it
    fakes::FakeServer scryfall_;
    fakes::FakeServer store_;
    fakes::FakeServer vk_;
    app::Clients clients_{settings(), endpoints(), overrides()};
};

}  // namespace testsupport
