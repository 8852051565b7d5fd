#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace fakes {

// VK's Bots Long Poll for one community, over HTTPS with a leaf of the test CA: the method
// groups.getLongPollServer under /method/, and a_check on the server it names, with VK's
// positions, keys and failures. Events are held in order, each at a position (the first at
// FirstTs), and never taken away by reading them: an a_check with ts=N answers those from N on
// (at most MaxBatch) with the position after them, and when there are none yet it waits for one
// up to its `wait` seconds. A ts below the events held, or beyond the next, is answered
// {"failed": 1, "ts": next}; a key other than the latest handed out {"failed": 2}.
class LongPollVk {
public:
    struct Options {
        std::int64_t GroupId = 1;
        std::string Token = "long-poll-token";  // error 5 for any other
        std::uint64_t FirstTs = 100;
        std::size_t MaxBatch = 100;
        // What groups.getLongPollServer names as the server, for a client that reaches the fake
        // through a proxy under VK's names ("https://lp.vk.com/wh1"); its path must be
        // "/wh<GroupId>". Empty: this fake's own origin with that path.
        std::string Server{};
        // Each a_check that waits holds one of the server's threads.
        unsigned Threads = 4;
    };

    explicit LongPollVk(Options options);
    LongPollVk() : LongPollVk(Options{}) {}
    // Closes first, so that the server's threads can end.
    ~LongPollVk();
    LongPollVk(const LongPollVk&) = delete;
    LongPollVk& operator=(const LongPollVk&) = delete;

    // The origin of the API (scheme, host and port), and the server the method names on it.
    std::string Origin() const { return server_.Origin(); }
    std::string ServerUrl() const;

    // The answer to one request, for a handler that plays other services too (a FakeProxy);
    // may wait, as a_check does.
    Reply Answer(const RecordedRequest& request);

    // Adds one event, its JSON text as it is to be sent; an a_check waiting for it answers.
    void Push(std::string event);
    // Answers the next a_check (one waiting now, or the next to come) with {"failed": code}:
    // 1 after VK has dropped every event held and moved its next position on by 10, with
    // "ts" that position; 2 with the latest key expired; 3 with the key expired and the next
    // position moved on by 10 (what groups.getLongPollServer hands out from then on).
    void FailNext(int code);
    // From now on groups.getLongPollServer answers VK's error `code` (0: as it should again).
    void SetMethodError(int code);
    void SetToken(std::string token);
    // While on, a_check requests are read and never answered.
    void Hang(bool on);
    // Answers every a_check that waits at once, and each later one without waiting: before a
    // FakeProxy whose handler calls Answer is destroyed, so that its threads need not wait.
    void Close();

    struct Check {
        std::string Key;
        std::string Ts;
        std::string Wait;
        std::string Answer;  // "updates N", "failed N", "never"; empty while it waits
    };
    std::vector<Check> Checks() const;      // every a_check that came, in order
    std::size_t MethodCalls() const;        // groups.getLongPollServer calls that came
    std::vector<std::string> Keys() const;  // the keys handed out, in order
    // The position of the event to come next, as getLongPollServer hands it out.
    std::uint64_t NextTs() const;

private:
    Reply method(const RecordedRequest& request);
    Reply check(const RecordedRequest& request);

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> events_;
    std::uint64_t firstHeld_;  // the position of events_.front()
    std::string key_;          // the latest key handed out; empty: none yet
    std::vector<std::string> keys_;
    int failNext_ = 0;
    int methodError_ = 0;
    std::string token_;
    bool hang_ = false;
    bool closing_ = false;
    std::vector<Check> checks_;
    std::size_t methodCalls_ = 0;
    FakeServer server_;  // last: its threads call the members above
};

}  // namespace fakes
