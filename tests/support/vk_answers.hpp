#pragma once
// What a fake VK answers to messages.send: taking it, VK's errors, the other ways of answering,
// and a VK that keeps VK's rate limit. Header-only; a binary that uses it links cardbot_fakes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_server.hpp"
#include "support/query.hpp"

namespace testsupport {

// VK's answer to a messages.send that it took.
inline fakes::Reply VkAccepted() { return fakes::Reply::Json(R"({"response":1})"); }

// VK refusing a call, as it does: HTTP 200 and an error object. The texts are VK's own.
inline fakes::Reply VkError(int code, std::string_view message) {
    return fakes::Reply::Json(R"({"error":{"error_code":)" + std::to_string(code) +
                              R"(,"error_msg":")" + std::string(message) +
                              R"(","request_params":[{"key":"method","value":"messages.send"}]}})");
}
inline fakes::Reply VkTooMany() { return VkError(6, "Too many requests per second"); }
inline fakes::Reply VkInternalError() { return VkError(10, "Internal server error"); }

// VK answering a messages.send otherwise than by taking it at once, in well-formed HTTP (a peer
// below HTTP is the fault tests' RawPeer), and what the outbox makes of it: a failure that heals
// is sent again (MAX_RESENDS times, then given up), any other answer ends the send. One send's
// test checks each, and that a connection whose answer came whole within its client's bound is
// used again; the fault tests that a storm of sends leaves nothing behind.
struct VkAnswerCase {
    const char* Name;
    fakes::Reply Answer;
    bool Heals = false;  // sent again until given up
    bool Taken = false;  // else refused (when it does not heal)
};

// VkAccepted, sent (or not) as `action` says, after `delay`.
inline fakes::Reply VkAcceptedWith(fakes::Reply::Mode action,
                                   std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    fakes::Reply reply = VkAccepted().WithAction(action);
    reply.Delay = delay;
    return reply;
}

// The delays straddle the whole-request bounds that the tests give their clients (1 s for one
// send, 2 s in the search rig's tests of a VK that holds): 300 ms is within both, 2.5 s beyond
// both.
inline const VkAnswerCase VK_ANSWERS[] = {
    {"ClosesWithoutAnswer", VkAcceptedWith(fakes::Reply::Mode::Close), true},
    {"ClosesMidBody", VkAcceptedWith(fakes::Reply::Mode::CloseMidBody), true},
    {"NeverAnswers", VkAcceptedWith(fakes::Reply::Mode::NeverAnswer), true},
    {"AnswersSlowly", VkAcceptedWith(fakes::Reply::Mode::Answer, std::chrono::milliseconds(300)),
     false, true},
    {"AnswersAfterTheBound",
     VkAcceptedWith(fakes::Reply::Mode::Answer, std::chrono::milliseconds(2500)), true},
    {"FailsWithAStatus", fakes::Reply::Text("Internal Server Error", 500), true},
    {"AnswersTooManyRequests", VkTooMany(), true},
    {"AnswersWithAnApiError", VkError(9, "Flood control"), false, false},
    {"AnswersWithoutJson", fakes::Reply::Text("<html>Bad Gateway</html>", 200), false, false},
    // Read to its end, a megabyte like any answer.
    {"AnswersAtLength", fakes::Reply::Json(std::string(1 << 20, ' ') + R"({"response":1})"), false,
     true},
};

// A fake VK's messages.send as VK's limits make it: at most `perSecond` calls in any second
// (every call counts, refused ones too), error 6 for each beyond, and a message whose random_id
// it has taken before is dropped (answered as taken, not sent again). Records every call with
// the moment it arrived. Its Handler may run on several of the fake's threads at once.
class PacedVk {
public:
    using Clock = std::chrono::steady_clock;

    struct Call {
        Clock::time_point At;
        std::string Target;
        bool Refused = false;  // answered error 6
    };

    // `now` reads the clock it judges by: the steady clock, or the test clock of the limiter
    // that paces the calls.
    explicit PacedVk(
        std::size_t perSecond = 20,
        std::function<Clock::time_point()> now = [] { return Clock::now(); })
        : perSecond_(perSecond), now_(std::move(now)) {}
    PacedVk(const PacedVk&) = delete;
    PacedVk& operator=(const PacedVk&) = delete;

    // For FakeServer or FakeProxy; `this` must outlive the fake.
    fakes::Handler Handler() {
        return [this](const fakes::RecordedRequest& r) { return Answer(r); };
    }
    // The answer to one messages.send, for a handler of several services.
    fakes::Reply Answer(const fakes::RecordedRequest& r) { return answer(r.Target); }

    std::vector<Call> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The texts VK took, each once, by peer.
    std::map<std::int64_t, std::vector<std::string>> Taken() const {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    std::size_t TakenCount() const {
        std::lock_guard lock(mutex_);
        return randomIds_.size();
    }

private:
    fakes::Reply answer(const std::string& target) {
        const auto now = now_();
        std::lock_guard lock(mutex_);
        while (!window_.empty() && now - window_.front() >= std::chrono::seconds(1)) {
            window_.pop_front();
        }
        const bool refused = window_.size() >= perSecond_;
        window_.push_back(now);
        calls_.push_back({now, target, refused});
        if (refused) return VkTooMany();
        if (randomIds_.insert(QueryValue(target, "random_id")).second) {
            taken_[std::stoll(QueryValue(target, "peer_id"))].push_back(
                QueryValue(target, "message"));
        }
        return VkAccepted();
    }

    const std::size_t perSecond_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::deque<Clock::time_point> window_;  // the calls of the last second
    std::vector<Call> calls_;
    std::set<std::string> randomIds_;
    std::map<std::int64_t, std::vector<std::string>> taken_;
};

// The most calls that reached a PacedVk within any one second (as VK counts them, refused ones
// included), and how many it refused.
inline std::size_t BusiestSecond(std::vector<PacedVk::Call> calls) {
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; last < calls.size(); ++last) {
        while (calls[last].At - calls[first].At >= std::chrono::seconds(1)) ++first;
        most = std::max(most, last - first + 1);
    }
    return most;
}

inline std::size_t Refusals(const std::vector<PacedVk::Call>& calls) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.Refused; }));
}

}  // namespace testsupport
