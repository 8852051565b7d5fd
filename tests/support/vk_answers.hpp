#pragma once
// What a fake VK answers to messages.send: taking it, and every other way of answering that the
// bot must not care about. Header-only; a binary that uses it links cardbot_fakes.

#include <chrono>
#include <string>

#include "fakes/fake_server.hpp"

namespace testsupport {

// VK's answer to a messages.send that it took.
inline fakes::Reply VkAccepted() { return fakes::Reply::Json(R"({"response":1})"); }

// VK answering a messages.send otherwise than by taking it at once, in well-formed HTTP (a peer
// below HTTP is the fault tests' RawPeer). Message returns alike for all; one send's test checks
// that, and that a connection whose answer came whole within its client's bound is used again,
// the fault tests that a storm of sends leaves nothing behind.
struct VkAnswerCase {
    const char* Name;
    fakes::Reply Answer;
};

// VkAccepted, sent (or not) as `action` says, after `delay`.
inline fakes::Reply VkAcceptedWith(fakes::Reply::Mode action,
                                   std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    fakes::Reply reply = VkAccepted().WithAction(action);
    reply.Delay = delay;
    return reply;
}

// The delays straddle the whole-request bounds that the tests give their clients (1 s for one
// send, 2 s for the search rig): 300 ms is within both, 2.5 s beyond both.
inline const VkAnswerCase VK_ANSWERS[] = {
    {"ClosesWithoutAnswer", VkAcceptedWith(fakes::Reply::Mode::Close)},
    {"ClosesMidBody", VkAcceptedWith(fakes::Reply::Mode::CloseMidBody)},
    {"NeverAnswers", VkAcceptedWith(fakes::Reply::Mode::NeverAnswer)},
    {"AnswersSlowly", VkAcceptedWith(fakes::Reply::Mode::Answer, std::chrono::milliseconds(300))},
    {"AnswersAfterTheBound",
     VkAcceptedWith(fakes::Reply::Mode::Answer, std::chrono::milliseconds(2500))},
    {"FailsWithAStatus", fakes::Reply::Text("Internal Server Error", 500)},
    {"AnswersWithAnApiError",
     fakes::Reply::Json(
         R"({"error":{"error_code":9,"error_msg":"Flood control","request_params":[]}})")},
    // Read to its end and dropped, a megabyte like any answer.
    {"AnswersAtLength", fakes::Reply::Json(std::string(1 << 20, ' ') + R"({"response":1})")},
};

}  // namespace testsupport
