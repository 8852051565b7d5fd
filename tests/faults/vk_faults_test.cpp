// VK misbehaving when the bot answers: refusing, closing, stalling, slow, answering errors or
// garbage. The bot never tries a reply again, whatever VK does with it (libcurl's resend on a
// kept-alive connection that died unanswered is the one repeat, and an exact copy: see the last
// test); it holds nothing afterwards and sends normally once VK is well.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "faults/dialogue.hpp"
#include "faults/raw_peer.hpp"
#include "support/named_case.hpp"
#include "support/vk_answers.hpp"

namespace faults {
namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using testsupport::PrintTo;
using Fault = RawPeer::Fault;

struct VkCase {
    const char* Name;
    std::optional<Fault> Raw;  // a raw peer in VK's place, else the fake VK answering `Answer`
    Reply Answer;
    bool Reached = true;  // whether the requests reach VK at all
};

// The raw faults, then every answer of testsupport::VK_ANSWERS.
std::vector<VkCase> vkCases() {
    std::vector<VkCase> cases = {
        {"Refuses", Fault::Refuse, {}, false},
        {"ResetsMidBody", Fault::ResetMidBody, {}},
        {"SendsGarbage", Fault::Garbage, {}},
    };
    for (const auto& answer : testsupport::VK_ANSWERS) {
        cases.push_back({answer.Name, std::nullopt, answer.Answer});
    }
    return cases;
}

// Fewer messages than the client's connections per host, so that each one's request reaches VK
// before the whole-request bound, however VK holds its connections: then "sent exactly once" is
// exact. Still enough that a leak per message shows beyond the margins.
constexpr int MESSAGES = 60;

class VkFault : public Dialogue, public testing::WithParamInterface<VkCase> {};

TEST_P(VkFault, EachReplyIsSentOnceAndNothingIsLeftBehind) {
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

    std::optional<Footprint> base;
    for (const char* storm : {"first", "second"}) {
        SCOPED_TRACE(storm);
        const auto asks = Storm(storm, MESSAGES);
        runAll(services, asks, 15s);
        // Scryfall and the store answered; only the sending failed, and it is not tried again.
        const auto got = sent();
        if (row.Reached) {
            expectReplies(asks, got);
        } else {
            EXPECT_TRUE(got.empty());
        }
        expectSettledToFirst(base);
    }

    // Sent once more, well now: arrives once.
    if (peer) {
        peer->Heal();
    } else {
        vk_.SetHandler(vkAnswering());
    }
    const std::vector<Ask> after{{7, "card-after"}};
    runAll(services, after, 5s);
    expectReplies(after, sent());
}

INSTANTIATE_TEST_SUITE_P(All, VkFault, testing::ValuesIn(vkCases()), testsupport::CaseName());

// VK closing a kept-alive connection on the next request without answering it. libcurl then
// sends the request once more on a new connection, since the reused one may have died before
// VK read it. The copy is the same request, random_id included, and VK drops a message whose
// random_id it has seen: so the resend can only save a reply, never deliver one twice.
class StaleConnection : public Dialogue {};

TEST_F(StaleConnection, AResendRepeatsTheSameRandomId) {
    const vk::Services services = this->services();
    const std::vector<Ask> first{{1, "card-kept"}};
    runAll(services, first, 5s);
    expectReplies(first, mailbox_.Take());

    std::mutex mutex;
    std::vector<std::string> targets;
    vk_.SetHandler([&](const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        targets.push_back(r.Target);
        return testsupport::VkAcceptedWith(Reply::Mode::Close);
    });
    runAll(services, {{2, "card-dropped"}}, 5s);
    vk_.SetHandler(vkAnswering());
    ASSERT_EQ(targets.size(), 2u) << "sent once on the kept-alive connection, once on a new one";
    EXPECT_EQ(targets[0], targets[1]);
    EXPECT_EQ(QueryValue(targets[0], "peer_id"), "2");
}

}  // namespace
}  // namespace faults
