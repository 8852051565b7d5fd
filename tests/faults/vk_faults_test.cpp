// VK misbehaving when the bot answers: refusing, closing, stalling, slow, limiting the rate,
// answering errors or garbage. A failure that heals is sent again, the very same request (VK
// takes one message per random_id), until given up; any other answer ends the send; the bot
// holds nothing afterwards and sends normally once VK is well. At VK's own rate limit a burst
// is paced, and every message gets its one reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "faults/dialogue.hpp"
#include "faults/raw_peer.hpp"
#include "platform/limits/limiter.hpp"
#include "support/named_case.hpp"
#include "support/run.hpp"
#include "support/vk_answers.hpp"
#include "vk/message.hpp"

namespace faults {
namespace {

namespace asio = boost::asio;
using fakes::RecordedRequest;
using fakes::Reply;
using testsupport::PrintTo;
using Fault = RawPeer::Fault;

struct VkCase {
    const char* Name;
    std::optional<Fault> Raw;  // a raw peer in VK's place, else the fake VK answering `Answer`
    Reply Answer;
    bool Heals = false;   // sent again until given up
    bool Taken = false;   // else given up or refused
    bool Reached = true;  // whether the requests reach VK at all
};

// The raw faults, then every answer of testsupport::VK_ANSWERS.
std::vector<VkCase> vkCases() {
    std::vector<VkCase> cases = {
        {"Refuses", Fault::Refuse, {}, true, false, false},
        {"ResetsMidBody", Fault::ResetMidBody, {}, true},
        {"SendsGarbage", Fault::Garbage, {}, true},
    };
    for (const auto& answer : testsupport::VK_ANSWERS) {
        cases.push_back({answer.Name, std::nullopt, answer.Answer, answer.Heals, answer.Taken});
    }
    return cases;
}

// Fewer messages than the client's connections per host, so that each one's request reaches VK
// before the whole-request bound, however VK holds its connections: then the count of requests
// per message is exact. Still enough that a leak per message shows beyond the margins.
constexpr int MESSAGES = 60;

class VkFault : public Dialogue, public testing::WithParamInterface<VkCase> {};

// A request whose client gave up on it (its bound passed while the fake's two threads were busy
// writing megabytes to the others) may still be read off its closed connection afterwards, and
// so show up in a later phase's take: a copy of an earlier message's reply, the same request that
// VK would drop by its random_id. Each is taken out, so that what remains is the phase's own.
void dropLateCopies(std::map<std::int64_t, std::vector<std::string>>& sent,
                    const std::vector<Ask>& earlier) {
    for (const auto& ask : earlier) {
        const auto it = sent.find(ask.Peer);
        if (it == sent.end()) continue;
        std::erase(it->second, OffersReply(ask.Text));
        if (it->second.empty()) sent.erase(it);
    }
}

TEST_P(VkFault, EachReplyIsSentAsTheAnswerSaysAndNothingIsLeftBehind) {
    const auto& row = GetParam();
    std::unique_ptr<RawPeer> peer;
    std::string origin;
    if (row.Raw) {
        peer = std::make_unique<RawPeer>(*row.Raw, VkAccepted().Body, "application/json");
        origin = peer->Origin();
    } else {
        vk_.SetHandler(vkAnswering(row.Answer));
        origin = vk_.Origin();
    }
    const vk::Services services = this->services({}, {}, origin);
    // What reached VK: the raw peer's requests are read off it, the fake's are in the mailbox.
    std::size_t takenFromPeer = 0;
    const auto sent = [&] {
        if (!peer) return mailbox_.Take();
        const auto targets = peer->Targets();
        for (; takenFromPeer < targets.size(); ++takenFromPeer) {
            mailbox_.Add(targets[takenFromPeer]);
        }
        return mailbox_.Take();
    };
    const std::size_t copies = row.Heals ? 1 + vk::MAX_RESENDS : 1;

    std::optional<Footprint> base;
    std::vector<Ask> earlier;
    for (const char* storm : {"first", "second"}) {
        SCOPED_TRACE(storm);
        const auto asks = Storm(storm, MESSAGES);
        // Six requests each for a failure that heals, each as long as the bound (2 s) at worst.
        runAll(services, asks, row.Heals ? 40s : 15s);
        // Scryfall and the store answered; the sending went as VK let it. Every copy is the
        // same request, so VK would take at most one.
        auto got = sent();
        dropLateCopies(got, earlier);
        earlier.insert(earlier.end(), asks.begin(), asks.end());
        if (!row.Reached) {
            EXPECT_TRUE(got.empty());
        } else {
            for (auto& [to, texts] : got) {
                // An answer that is taken may still come after the bound on a slow build (a
                // megabyte under ThreadSanitizer): then it is sent again, and taken again.
                if (row.Taken) {
                    EXPECT_LE(texts.size(), 1 + vk::MAX_RESENDS) << "peer " << to;
                } else {
                    EXPECT_EQ(texts.size(), copies) << "peer " << to;
                }
                EXPECT_EQ(std::count(texts.begin(), texts.end(), texts.front()),
                          static_cast<std::ptrdiff_t>(texts.size()))
                    << "peer " << to;
                texts.resize(1);
            }
            expectReplies(asks, got);
        }
        expectSettledToFirst(base);
    }
    // One note for all that were not taken: the same code, within the minute. (Where VK takes
    // them, a slow build may still time some out six times; message_test.cpp holds one send to
    // no note at all.)
    const std::size_t noted = notes_.Lines().size();
    EXPECT_TRUE(row.Taken ? noted <= 1 : noted == 1) << notes_.Text();

    // Sent once more, well now: arrives once.
    if (peer) {
        peer->Heal();
    } else {
        vk_.SetHandler(vkAnswering());
    }
    const std::vector<Ask> after{{7, "card-after"}};
    runAll(services, after, 5s);
    auto got = sent();
    dropLateCopies(got, earlier);
    expectReplies(after, got);
}

INSTANTIATE_TEST_SUITE_P(All, VkFault, testing::ValuesIn(vkCases()), testsupport::CaseName());

// VK closing a kept-alive connection on the next request without answering it. libcurl then
// sends the request once more on a new connection, since the reused one may have died before
// VK read it; the outbox sends it again too. Every copy is the same request, random_id
// included, and VK drops a message whose random_id it has seen: so a resend can only save a
// reply, never deliver one twice.
class StaleConnection : public Dialogue {};

TEST_F(StaleConnection, EveryResendRepeatsTheSameRandomId) {
    const vk::Services services = this->services();
    const std::vector<Ask> first{{1, "card-kept"}};
    runAll(services, first, 5s);
    expectReplies(first, mailbox_.Take());

    std::mutex mutex;
    std::vector<std::string> targets;
    vk_.SetHandler([&](const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        targets.push_back(r.Target);
        return targets.size() <= 2 ? testsupport::VkAcceptedWith(Reply::Mode::Close) : VkAccepted();
    });
    runAll(services, {{2, "card-dropped"}}, 5s);
    vk_.SetHandler(vkAnswering());
    std::lock_guard lock(mutex);
    ASSERT_GE(targets.size(), 3u) << "two closed without an answer, then taken";
    for (const auto& target : targets) EXPECT_EQ(target, targets[0]);
    EXPECT_EQ(QueryValue(targets[0], "peer_id"), "2");
    EXPECT_EQ(notes_.Text(), "");
}

asio::awaitable<void> healOnFirstRequest(RawPeer& peer) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (peer.RequestCount() == 0) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    peer.Heal();
}

// A connection reset in the middle of VK's answer, then VK well again: the reply goes out with
// the resend, the same request.
TEST_F(Dialogue, AResetConnectionThenTheResendIsTaken) {
    RawPeer peer(Fault::ResetMidBody, VkAccepted().Body, "application/json");
    vk::Services services = this->services({}, {}, peer.Origin());
    services.Vk.ResendBase = 300ms;  // time enough for the peer to heal first
    asio::co_spawn(context_, healOnFirstRequest(peer), testsupport::Rethrow);
    const std::vector<Ask> asks{{5, "card-reset"}};
    runAll(services, asks, 10s);
    const auto targets = peer.Targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], targets[1]);
    for (const auto& target : targets) mailbox_.Add(target);
    auto got = mailbox_.Take();
    got[5].resize(1);
    expectReplies(asks, got);
    EXPECT_EQ(notes_.Text(), "");
}

// A burst at VK's rate limit: VK refuses every call beyond 20 in any second with error 6, and a
// refused message is not sent. Paced at 20 a second, every message gets its reply, once, and
// VK never sees calls closer than the pace, within the jitter of their way from the pace to VK
// (the client's thread, the loopback; tens of milliseconds on a loaded machine, and then VK's
// error 6 for the rare call that comes early is healed by its resend).
TEST_F(Dialogue, ABurstAtVksRateIsPacedAndEveryMessageAnswered) {
    constexpr int BURST = 200;
    constexpr auto INTERVAL = 50ms;  // 20 a second, spread evenly
    constexpr auto JITTER = 250ms;   // between two calls' ways from their turns to VK
    testsupport::PacedVk paced(20);
    vk_.SetHandler(paced.Handler());
    platform::limits::Limiter limits({{std::string(vk::SEND_LIMIT), INTERVAL}});
    vk::Services services = this->services();
    vk::Outbox paced20{.Http = http_,
                       .Random = random_,
                       .Api = vk_.Origin(),
                       .Limits = limits,
                       .Notes = &notes_.Sink()};  // resends after 1 s, 2 s, ... as in main
    const vk::Services pacedServices{
        .Scryfall = services.Scryfall, .Store = services.Store, .Vk = paced20};

    const auto asks = Storm("burst", BURST);
    runAll(pacedServices, asks, 60s);
    expectReplies(asks, paced.Taken());
    EXPECT_EQ(paced.TakenCount(), static_cast<std::size_t>(BURST));

    auto calls = paced.Calls();
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
    const auto refused =
        std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.Refused; });
    std::chrono::steady_clock::duration tightest = std::chrono::hours(1);
    for (std::size_t i = 0; i + 20 < calls.size(); ++i) {
        tightest = std::min(tightest, calls[i + 20].At - calls[i].At);
    }
    // In the log of a passing run too: how close the pace came to VK's limit.
    std::cout << calls.size() << " calls, " << refused << " refused; the tightest 21 calls took "
              << std::chrono::duration<double, std::milli>(tightest).count() << " ms" << std::endl;
    EXPECT_GE(tightest, 20 * INTERVAL - JITTER);
    ASSERT_GE(calls.size(), static_cast<std::size_t>(BURST));
    EXPECT_GE(calls.back().At - calls.front().At,
              static_cast<long>(calls.size() - 1) * INTERVAL - JITTER);
    EXPECT_EQ(notes_.Text(), "");
}

}  // namespace
}  // namespace faults
