// Scryfall and the store misbehaving, each in every way a peer can: whatever comes back (or
// does not), every message still gets its one reply within the client's bounds, a failed store
// page is cached as no list, and once the peer is well again so is the bot. Each storm of
// messages is followed by a check that the process holds no more than before it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "app/clients.hpp"
#include "app/overrides.hpp"
#include "faults/dialogue.hpp"
#include "faults/raw_peer.hpp"
#include "support/named_case.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"
#include "vk/handlers_internal.hpp"

namespace faults {
namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using testsupport::PrintTo;
using Fault = RawPeer::Fault;

enum class Upstream { Scryfall, Store };

// What a faulty peer does: one of the raw faults, or a FakeServer reply.
struct Behaviour {
    std::optional<Fault> Raw;
    std::function<Reply(const RecordedRequest&)> Answer;
};

std::string junk() {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>((i * 7919) & 0xFF));
    return bytes;
}

struct UpstreamCase {
    const char* Name;
    Upstream Target;
    Behaviour Does;
    // What the store's failure leaves in the cache: "null" for a page that did not load, "[]"
    // for one that loaded and held no offers. Unused for Scryfall, whose failures all read
    // "unavailable" and leave the store unasked.
    const char* Cached = "null";
    int Messages = 100;
    // Requests at the faulty peer per message: none when it refuses, ten when it redirects for
    // ever (the first and nine redirects). Never more: nothing is retried.
    int RequestsPerMessage = 1;
    // Whether every message reaches the peer (each of its redirects, too). Not so when the peer
    // holds its connections, or makes every request cost a new TLS connection or ten round
    // trips: the messages beyond the client's connections per host wait for one, and the
    // whole-request bound, which counts that wait, may end them first on a slow build.
    bool AllReach = true;
    // Whether the peer holds its answers, so that the client's bound (HOLDING_PEER_BOUND here)
    // is what ends each of them. The other peers are given the bot's own bound, which no healthy
    // fake comes near.
    bool Holds = false;
};

Behaviour raw(Fault fault) { return {fault, nullptr}; }
Behaviour answer(std::function<Reply(const RecordedRequest&)> f) { return {{}, std::move(f)}; }

const Behaviour REFUSED = raw(Fault::Refuse);
const Behaviour RESET = raw(Fault::ResetMidBody);
const Behaviour GARBAGE = raw(Fault::Garbage);
const Behaviour HUGE_LENGTH = raw(Fault::HugeLength);
const Behaviour HUGE_CHUNKED = raw(Fault::HugeChunked);
const Behaviour CLOSED_MID_BODY = answer([](const RecordedRequest&) {
    return Reply::Text(ResultsPage(3)).WithAction(Reply::Mode::CloseMidBody);
});
const Behaviour SILENT = answer([](const RecordedRequest&) {
    return Reply::Text(ResultsPage(3)).WithAction(Reply::Mode::NeverAnswer);
});
const Behaviour UNAVAILABLE = answer([](const RecordedRequest&) {
    return Reply::Text("<html><body><h1>503 Service Unavailable</h1></body></html>", 503);
});
const Behaviour JUNK_BODY = answer([](const RecordedRequest&) { return Reply::Text(junk()); });
// Back to where it came from, for ever: the client gives up after its ninth redirect.
const Behaviour REDIRECT_LOOP =
    answer([](const RecordedRequest& r) { return Reply::Redirect(r.Target); });

// A chunked body of 100 MiB costs 16 MiB of writing per message before the client stops it: fewer
// messages keep the run short. The other storms outnumber the client's connections per host.
const UpstreamCase UPSTREAM_CASES[] = {
    {"ScryfallRefuses", Upstream::Scryfall, REFUSED, "", 100, 0},
    {"ScryfallResetsMidBody", Upstream::Scryfall, RESET},
    {"ScryfallClosesMidBody", Upstream::Scryfall, CLOSED_MID_BODY, "", 100, 1, false},
    {"ScryfallNeverAnswers", Upstream::Scryfall, SILENT, "", 100, 1, false, true},
    {"ScryfallIsUnavailable", Upstream::Scryfall, UNAVAILABLE},
    {"ScryfallSendsGarbage", Upstream::Scryfall, GARBAGE},
    {"ScryfallSendsAJunkBody", Upstream::Scryfall, JUNK_BODY},
    {"ScryfallSendsAHugeBody", Upstream::Scryfall, HUGE_LENGTH},
    {"ScryfallSendsAHugeChunkedBody", Upstream::Scryfall, HUGE_CHUNKED, "", 40, 1, false},
    {"ScryfallRedirectsForEver", Upstream::Scryfall, REDIRECT_LOOP, "", 100, 10, false},
    {"StoreRefuses", Upstream::Store, REFUSED, "null", 100, 0},
    {"StoreResetsMidBody", Upstream::Store, RESET},
    {"StoreClosesMidBody", Upstream::Store, CLOSED_MID_BODY},
    {"StoreNeverAnswers", Upstream::Store, SILENT, "null", 100, 1, false, true},
    {"StoreIsUnavailable", Upstream::Store, UNAVAILABLE, "[]"},
    {"StoreSendsGarbage", Upstream::Store, GARBAGE},
    {"StoreSendsAJunkBody", Upstream::Store, JUNK_BODY, "[]"},
    {"StoreSendsAHugeBody", Upstream::Store, HUGE_LENGTH},
    {"StoreSendsAHugeChunkedBody", Upstream::Store, HUGE_CHUNKED, "null", 40, 1, false},
    {"StoreRedirectsForEver", Upstream::Store, REDIRECT_LOOP, "null", 100, 10, false},
};

class UpstreamFault : public Dialogue, public testing::WithParamInterface<UpstreamCase> {
protected:
    UpstreamFault()
        : Dialogue(GetParam().Holds ? std::optional(testsupport::HOLDING_PEER_BOUND)
                                    : std::nullopt) {}

    // The faulty peer in the target's place: a raw peer, or the fake itself reprogrammed (over
    // TLS for Scryfall, as the real one).
    std::string faultyOrigin() {
        const auto& row = GetParam();
        const bool scryfall = row.Target == Upstream::Scryfall;
        if (row.Does.Raw) {
            peer_ = std::make_unique<RawPeer>(
                *row.Does.Raw, scryfall ? CardJson("Healed") : ResultsPage(3),
                scryfall ? "application/json" : "text/html; charset=utf-8");
            return peer_->Origin();
        }
        fakes::FakeServer& fake = scryfall ? scryfall_ : store_;
        fake.SetHandler(row.Does.Answer);
        return fake.Origin();
    }

    std::size_t faultyRequests() const {
        const auto& row = GetParam();
        if (peer_) return peer_->RequestCount();
        return (row.Target == Upstream::Scryfall ? scryfall_ : store_).RequestCount();
    }

    void heal() {
        const auto& row = GetParam();
        if (peer_) {
            peer_->Heal();
        } else if (row.Target == Upstream::Scryfall) {
            // The card the healed raw peer serves, so that either way the reply names it.
            scryfall_.SetHandler(
                [](const RecordedRequest&) { return Reply::Json(CardJson("Healed")); });
        } else {
            store_.SetHandler(healthyStore());
        }
    }

    std::unique_ptr<RawPeer> peer_;
};

TEST_P(UpstreamFault, EveryMessageGetsItsOneReplyAndNothingIsLeftBehind) {
    const auto& row = GetParam();
    const bool scryfall = row.Target == Upstream::Scryfall;
    const std::string origin = faultyOrigin();
    const vk::Services services = scryfall ? this->services(origin) : this->services({}, origin);
    const auto want = [&](const Ask& ask) {
        return scryfall ? std::string(vk::detail::UNAVAILABLE_TEXT) : NoOffersReply(ask.Text);
    };
    testsupport::RedisCli cli(redis_.Port());

    // The first storm warms every cache (connections, allocator arenas); the second must leave
    // the process where the first did.
    std::optional<Footprint> base;
    std::size_t asked = 0;
    for (const char* storm : {"first", "second"}) {
        SCOPED_TRACE(storm);
        const auto asks = Storm(storm, row.Messages);
        // What holds is ended by the client's bound; this bound is only for a storm that hangs.
        runAll(services, asks, 60s);
        expectReplies(asks, want, mailbox_.Take());
        asked += asks.size();
        const std::size_t most = asked * static_cast<std::size_t>(row.RequestsPerMessage);
        if (row.AllReach) {
            EXPECT_EQ(faultyRequests(), most);
        } else {
            EXPECT_LE(faultyRequests(), most) << "nothing is retried";
        }
        if (scryfall) {
            EXPECT_EQ(store_.RequestCount(), 0u);
            EXPECT_EQ(cli.Run({"DBSIZE"}).Integer, 0);
        } else {
            EXPECT_EQ(cli.Run({"GET", asks.front().Text}).Text, row.Cached);
            EXPECT_EQ(cli.Run({"GET", asks.back().Text}).Text, row.Cached);
        }
        expectSettledToFirst(base);
    }

    // The same peer, well again: the next question is answered in full.
    heal();
    const std::vector<Ask> after{{7, "card-after"}};
    runAll(services, after, 5s);
    expectReplies(
        after, [&](const Ask& ask) { return OffersReply(scryfall ? "Healed" : ask.Text); },
        mailbox_.Take());
}

INSTANTIATE_TEST_SUITE_P(All, UpstreamFault, testing::ValuesIn(UPSTREAM_CASES),
                         testsupport::CaseName());

// A peer that holds the first request until the test lets it go and answers all others at once:
// the others must not wait for it. (They did, on the plain-HTTP store: told to wait for a
// connection that might multiplex, libcurl let every later transfer to the host queue behind
// the connections still waiting for their first answer, so that one stalled request held up
// the store for everyone for as long as the whole-request bound.)
struct StallCase {
    const char* Name;
    Upstream Target;
};

class OneStalledConnection : public Dialogue, public testing::WithParamInterface<StallCase> {};

TEST_P(OneStalledConnection, HoldsUpNoOtherMessage) {
    const bool scryfall = GetParam().Target == Upstream::Scryfall;
    auto first = std::make_shared<std::atomic<bool>>(true);
    // Lets the first request go on every way out of the test, a failed one too: the fake's
    // threads must end before it is destroyed.
    struct Release {
        std::promise<void> Promise;
        bool Done = false;
        void operator()() {
            if (!std::exchange(Done, true)) Promise.set_value();
        }
        ~Release() { (*this)(); }
    } release;
    std::shared_future<void> released = release.Promise.get_future().share();
    fakes::FakeServer& fake = scryfall ? scryfall_ : store_;
    // Runs on one of the fake's two threads; the first request blocks that one.
    fake.SetHandler([first, released, healthy = scryfall ? healthyScryfall() : healthyStore()](
                        const RecordedRequest& r) {
        if (first->exchange(false)) released.wait();
        return healthy(r);
    });
    // A bound far beyond the test's own limit: the others must be answered while the first
    // request still waits, not once the client gives up on it.
    app::Overrides overrides = this->overrides();
    overrides.RequestTimeout = 60s;
    const app::Clients patient(settings(), endpoints(), overrides);
    const vk::Services& services = patient.Services();

    const auto asks = Storm("stall", 20);
    const std::vector<Ask> stalled(asks.begin(), asks.begin() + 1);
    const std::vector<Ask> others(asks.begin() + 1, asks.end());
    bool firstDone = false;
    auto onDone = [&firstDone](std::exception_ptr e) {
        firstDone = true;
        if (e) std::rethrow_exception(e);
    };
    boost::asio::co_spawn(context_,
                          vk::detail::handleSearch(
                              testsupport::MessageNew(stalled[0].Text, stalled[0].Peer), services),
                          onDone);
    // Until it is held: a request that never gets there fails the test instead of hanging it.
    for (int i = 0; i < 500 && first->load(); ++i) testsupport::RunFor(context_, 10ms);
    ASSERT_FALSE(first->load()) << "the first request never reached the fake";

    runAll(services, others, 10s);
    expectReplies(others, mailbox_.Take());
    EXPECT_FALSE(firstDone);

    release();
    for (int i = 0; i < 500 && !firstDone; ++i) testsupport::RunFor(context_, 10ms);
    ASSERT_TRUE(firstDone);
    expectReplies(stalled, mailbox_.Take());
}

INSTANTIATE_TEST_SUITE_P(All, OneStalledConnection,
                         testing::Values(StallCase{"Scryfall", Upstream::Scryfall},
                                         StallCase{"Store", Upstream::Store}),
                         testsupport::CaseName());

}  // namespace
}  // namespace faults
