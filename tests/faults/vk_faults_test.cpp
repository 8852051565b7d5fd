// VK misbehaving when the bot answers: refusing, closing, stalling, slow, limiting the rate,
// answering errors or garbage. A failure that heals is sent again, the very same request (VK
// takes one message per random_id), until given up; any other answer ends the send; the bot
// holds nothing afterwards and sends normally once VK is well. At VK's own rate limit a burst
// is paced, and every message gets its one reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/clients.hpp"
#include "app/overrides.hpp"
#include "config/settings.hpp"
#include "faults/dialogue.hpp"
#include "faults/raw_peer.hpp"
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
    // Whether VK holds its answer beyond HOLDING_PEER_BOUND, which the client is then given, so
    // that the bound is what ends each send; the other rows have the bot's own bound.
    bool Holds = false;
};

// The raw faults, then every answer of testsupport::VK_ANSWERS.
std::vector<VkCase> vkCases() {
    std::vector<VkCase> cases = {
        {"Refuses", Fault::Refuse, {}, true, false, false},
        {"ResetsMidBody", Fault::ResetMidBody, {}, true},
        {"SendsGarbage", Fault::Garbage, {}, true},
    };
    for (const auto& answer : testsupport::VK_ANSWERS) {
        const bool holds = answer.Answer.Action == Reply::Mode::NeverAnswer ||
                           answer.Answer.Delay > testsupport::HOLDING_PEER_BOUND;
        cases.push_back(
            {answer.Name, std::nullopt, answer.Answer, answer.Heals, answer.Taken, true, holds});
    }
    return cases;
}

// Fewer messages than the client's connections per host, so that each one's request reaches VK
// before the whole-request bound, however VK holds its connections: then the count of requests
// per message is exact. Still enough that a leak per message shows beyond the margins.
constexpr int MESSAGES = 60;

class VkFault : public Dialogue, public testing::WithParamInterface<VkCase> {
protected:
    VkFault()
        : Dialogue(GetParam().Holds ? std::optional(testsupport::HOLDING_PEER_BOUND)
                                    : std::nullopt) {}
};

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
        // Only for a storm that hangs: a VK that holds costs each message six requests of the
        // client's bound (2 s) at most.
        runAll(services, asks, 60s);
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

// The rig's overrides with the bot's sends paced as main paces them (the settings' rate, main's
// resend schedule and hold after error 6), and every limit on `clock`.
app::Overrides pacedAsMain(app::Overrides overrides,
                           std::shared_ptr<testsupport::TestClock> clock) {
    overrides.Unpaced = false;
    overrides.ResendBase.reset();
    overrides.TooManyHold.reset();
    overrides.TooManyWithin.reset();
    overrides.Clock = std::move(clock);
    return overrides;
}

// A burst at VK's rate limit: VK refuses every call beyond 20 in any second with error 6, and a
// refused message is not sent. Paced at 20 a second, every message gets its reply, once, and no
// call comes sooner than the pace after the one before. On a test clock that VK judges by too,
// and that stands still while a call is on its way (a request under way at the limit): the times
// VK sees are those of the turns.
TEST_F(Dialogue, ABurstAtVksRateIsPacedAndEveryMessageAnswered) {
    constexpr int BURST = 200;
    constexpr auto INTERVAL = 50ms;  // 20 a second, spread evenly
    const auto clock = std::make_shared<testsupport::TestClock>();
    testsupport::PacedVk paced(20, [&clock] { return clock->Now(); });
    vk_.SetHandler(paced.Handler());
    // The bot paced at VK's rate, Scryfall unpaced, resends after 1 s, 2 s, ... as in main.
    config::Settings settings = this->settings();
    settings.VkRate = static_cast<unsigned>(1s / INTERVAL);
    settings.ScryfallInterval = settings.ScryfallSearchInterval = 0ms;
    const app::Clients bot(settings, endpoints(), pacedAsMain(overrides(), clock));
    const vk::Services& pacedServices = bot.Services();

    const auto asks = Storm("burst", BURST);
    runAllOnClock(pacedServices, asks, *clock,
                  [&] { return bot.VkLimits().Figures()[0].UnderWay == 0; });
    expectReplies(asks, paced.Taken());
    EXPECT_EQ(paced.TakenCount(), static_cast<std::size_t>(BURST));

    auto calls = paced.Calls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(BURST)) << "none refused, none sent again";
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].At - calls[i - 1].At, INTERVAL) << "calls " << i - 1 << " and " << i;
        EXPECT_FALSE(calls[i].Refused) << "call " << i;
    }
    EXPECT_EQ(notes_.Text(), "");
}

// VK takes 5 calls a second, the bot sends 20 (CARDBOT_VK_RATE set too high, or another sender
// on the token): the refusals hold the sends and slow them, and a refused reply goes again
// without using up its resends, so every message gets its reply, once, and nothing is given up.
// Sent at 20 a second and given up after five resends, most were lost. The pace settles below
// VK's, so that only a few calls are refused at all.
TEST_F(Dialogue, AVkTakingFewerThanTheBotSendsGetsEveryReplyInTheEnd) {
    constexpr int REPLIES = 300;
    const auto clock = std::make_shared<testsupport::TestClock>();
    testsupport::PacedVk paced(5, [&clock] { return clock->Now(); });
    vk_.SetHandler(paced.Handler());
    config::Settings settings = this->settings();
    settings.ScryfallInterval = settings.ScryfallSearchInterval = 0ms;
    const app::Clients bot(settings, endpoints(), pacedAsMain(overrides(), clock));

    const auto asks = Storm("fewer", REPLIES);
    runAllOnClock(
        bot.Services(), asks, *clock, [&] { return bot.VkLimits().Figures()[0].UnderWay == 0; },
        60s);
    expectReplies(asks, paced.Taken());
    EXPECT_EQ(paced.TakenCount(), static_cast<std::size_t>(REPLIES));
    EXPECT_EQ(notes_.Text(), "");
    const auto calls = paced.Calls();
    EXPECT_LT(testsupport::Refusals(calls) * 10, calls.size())
        << testsupport::Refusals(calls) << " of " << calls.size();
    EXPECT_LE(testsupport::BusiestSecond(calls), 20u);
}

// Every 21st call takes 45 ms on its way to VK (a new connection's set-up, say), the others none:
// with turns only spaced, the twenty after a slow one arrive within a second of it, 21 in that
// second, and VK refuses the last. The bot waits for its requests to end, and lets no second at
// VK hold more than its 20. On the test clock, moved by VK's side as each slow call arrives.
TEST_F(Dialogue, CallsDelayedOnTheirWayCrowdNoSecondAtVk) {
    constexpr int REPLIES = 100;
    const auto clock = std::make_shared<testsupport::TestClock>();
    testsupport::PacedVk paced(20, [&clock] { return clock->Now(); });
    std::atomic<int> arrived{0};
    vk_.SetHandler([&](const RecordedRequest& r) {
        if (arrived++ % 21 == 0) clock->Advance(45ms);
        return paced.Answer(r);
    });
    config::Settings settings = this->settings();
    settings.ScryfallInterval = settings.ScryfallSearchInterval = 0ms;
    const app::Clients bot(settings, endpoints(), pacedAsMain(overrides(), clock));

    const auto asks = Storm("delayed", REPLIES);
    runAllOnClock(bot.Services(), asks, *clock,
                  [&] { return bot.VkLimits().Figures()[0].UnderWay == 0; });
    expectReplies(asks, paced.Taken());
    const auto calls = paced.Calls();
    EXPECT_EQ(calls.size(), static_cast<std::size_t>(REPLIES)) << "none refused, none sent again";
    EXPECT_EQ(testsupport::Refusals(calls), 0u);
    EXPECT_LE(testsupport::BusiestSecond(calls), 20u);
    EXPECT_EQ(notes_.Text(), "");
}

}  // namespace
}  // namespace faults
