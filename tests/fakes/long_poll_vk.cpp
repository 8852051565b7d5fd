/*
 * Plays a long poll service whose state sits under one mutex, shared by the server's threads and
 * the test. A client first calls the method for a key and a position, then sends both with each
 * check, which returns events from that position or waits on the condition variable. Push,
 * FailNext and Close change the state and wake the waiting checks, which then look at all of it
 * afresh. A position is the first held one plus an index into the queue.
 */
#include "fakes/long_poll_vk.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "support/query.hpp"
#include "support/vk_answers.hpp"

namespace fakes {
namespace {

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

// The first position and the token are read from options_, which is declared before them, because
// the parameter has been moved from by then.
LongPollVk::LongPollVk(Options options)
    : options_(std::move(options)),
      firstHeld_(options_.FirstTs),
      token_(options_.Token),
      server_({.Tls = true, .Threads = options_.Threads},
              [this](const RecordedRequest& request) { return Answer(request); }) {}

LongPollVk::~LongPollVk() { Close(); }

void LongPollVk::Close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
}

std::string LongPollVk::ServerUrl() const {
    if (!options_.Server.empty()) return options_.Server;
    return Origin() + "/wh" + std::to_string(options_.GroupId);
}

Reply LongPollVk::Answer(const RecordedRequest& request) {
    const std::string_view path = pathOf(request.Target);
    if (path == "/method/groups.getLongPollServer") return method(request);
    if (path == "/wh" + std::to_string(options_.GroupId)) return check(request);
    return Reply::Text("not found", 404);
}

Reply LongPollVk::method(const RecordedRequest& request) {
    using testsupport::QueryValue;
    std::lock_guard lock(mutex_);
    ++methodCalls_;
    // The token and the group are checked before the error a test has set, so a wrong token still
    // gets error 5. Refused calls are counted too.
    if (QueryValue(request.Target, "access_token") != token_) {
        return testsupport::VkError(5, "User authorization failed: invalid access_token (4).");
    }
    if (QueryValue(request.Target, "group_id") != std::to_string(options_.GroupId)) {
        return testsupport::VkError(
            100, "One of the parameters specified was missing or invalid: group_id");
    }
    if (methodError_ != 0) return testsupport::VkError(methodError_, "As the test asked");
    // A new key replaces the one before: once "key2" is out, a check with "key1" gets failed 2.
    key_ = "key" + std::to_string(keys_.size() + 1);
    keys_.push_back(key_);
    const std::uint64_t next = firstHeld_ + events_.size();
    return Reply::Json(R"({"response":{"key":")" + key_ + R"(","server":")" + ServerUrl() +
                       R"(","ts":")" + std::to_string(next) + R"("}})");
}

Reply LongPollVk::check(const RecordedRequest& request) {
    using testsupport::QueryValue;
    std::unique_lock lock(mutex_);
    // An index, not a reference: the wait below releases the mutex, and another check may then
    // grow the vector and move its elements.
    const std::size_t index = checks_.size();
    checks_.push_back({QueryValue(request.Target, "key"), QueryValue(request.Target, "ts"),
                       QueryValue(request.Target, "wait"), ""});
    const auto answer = [&](std::string what, std::string body) {
        checks_[index].Answer = std::move(what);
        return Reply::Json(std::move(body));
    };
    // Looked at once, on entry, so a check that is already waiting goes on as before.
    if (hang_) return answer("never", "").WithAction(Reply::Mode::NeverAnswer);
    const Check asked = checks_[index];
    const auto wait = std::chrono::seconds(std::clamp(std::atoi(asked.Wait.c_str()), 0, 90));
    const std::uint64_t ts = std::strtoull(asked.Ts.c_str(), nullptr, 10);
    const auto next = [this] { return firstHeld_ + events_.size(); };
    // Just a check with the current key and a position in range may wait; others go straight to
    // their failure below. With events already held from ts on, the wait ends at once.
    if (asked.Key == key_ && ts >= firstHeld_ && ts <= next()) {
        changed_.wait_for(lock, wait, [&] { return closing_ || failNext_ != 0 || ts < next(); });
    }
    if (failNext_ != 0) {
        // The exchange hands the code to one check. Others waiting then wake into the changed
        // state, or wait on.
        const int code = std::exchange(failNext_, 0);
        const std::string what = "failed " + std::to_string(code);
        if (code == 1) {
            // Computed before the queue is cleared, since next() counts its events: with 3 held
            // from 100, next() is 103 and the new first position 113. Clearing first would give
            // 110.
            firstHeld_ = next() + 10;
            events_.clear();
            return answer(what, R"({"failed":1,"ts":)" + std::to_string(next()) + "}");
        }
        key_.clear();
        if (code == 3) {
            firstHeld_ = next() + 10;
            events_.clear();
        }
        return answer(what, R"({"failed":)" + std::to_string(code) + "}");
    }
    // Key and position are compared after the wait because either may have gone stale during it.
    if (asked.Key != key_) return answer("failed 2", R"({"failed":2})");
    if (ts < firstHeld_ || ts > next()) {
        return answer("failed 1", R"({"failed":1,"ts":)" + std::to_string(next()) + "}");
    }
    // With 5 events from 100, MaxBatch 2 and ts 102, from is 2 and count is 2, so events 102 and
    // 103 go out with ts 104. After a wait that timed out, count is 0 and the client gets its own
    // ts back.
    const auto from = static_cast<std::size_t>(ts - firstHeld_);
    const std::size_t count = std::min(events_.size() - from, options_.MaxBatch);
    std::string body = R"({"ts":")" + std::to_string(ts + count) + R"(","updates":[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) body += ',';
        body += events_[from + i];
    }
    body += "]}";
    return answer("updates " + std::to_string(count), std::move(body));
}

void LongPollVk::Push(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

void LongPollVk::FailNext(int code) {
    std::lock_guard lock(mutex_);
    // The code stays until a check takes it; a second call before that replaces it.
    failNext_ = code;
    changed_.notify_all();
}

void LongPollVk::SetMethodError(int code) {
    std::lock_guard lock(mutex_);
    methodError_ = code;
}

void LongPollVk::SetToken(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

void LongPollVk::Hang(bool on) {
    std::lock_guard lock(mutex_);
    hang_ = on;
}

std::vector<LongPollVk::Check> LongPollVk::Checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

std::size_t LongPollVk::MethodCalls() const {
    std::lock_guard lock(mutex_);
    return methodCalls_;
}

std::vector<std::string> LongPollVk::Keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
}

// FailNext alone doesn't move this; the jump by 10 comes when a check takes the code.
std::uint64_t LongPollVk::NextTs() const {
    std::lock_guard lock(mutex_);
    return firstHeld_ + events_.size();
}

}  // namespace fakes
