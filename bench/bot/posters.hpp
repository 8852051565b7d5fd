#pragma once
// The clients that post message_new events to the bot under load: keep-alive connections to
// its port, each posting the next event of a shared plan once the last one was answered.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace botbench {

// What the posters send, shared by all of them; the counts are theirs to write.
struct PostPlan {
    std::int64_t PeerBase = 0;  // event i goes to the peer PeerBase + i
    std::int64_t Count = 0;     // events to post; INT64_MAX: until Stop
    // More than 0: event i asks for the card "card <i % DistinctTexts>" instead of CARD, so that
    // each text is a lookup of its own.
    std::int64_t DistinctTexts = 0;
    // Not empty: event i asks for Texts[i % size] instead (no '"' or '\\' in them: the events
    // are written without escaping).
    std::vector<std::string> Texts;
    std::atomic<std::int64_t> Next{0};
    std::atomic<std::int64_t> Accepted{0};  // answered 200 "ok"
    std::atomic<std::int64_t> Failed{0};
    std::atomic<bool> Stop{false};
    // With a window: no more than Window events accepted and not yet answered at fake VK, whose
    // replies are counted in *Replies (RepliesBefore of them before the plan began).
    std::int64_t Window = 0;
    const std::atomic<std::uint64_t>* Replies = nullptr;
    std::uint64_t RepliesBefore = 0;
};

// `connections` connections posting the plan's events, on `threads` threads of their own named
// POSTER_THREAD; Join waits for the plan's end (its count, or Stop), as does the destructor.
class Posters {
public:
    Posters(std::shared_ptr<PostPlan> plan, int connections, unsigned threads);
    ~Posters();
    Posters(const Posters&) = delete;
    Posters& operator=(const Posters&) = delete;

    void Join();

private:
    boost::asio::io_context context_;
    std::vector<std::thread> threads_;
};

// Posts `count` events to the peers from `peerBase` on, over `connections` connections on
// `threads` threads, and returns the plan with its counts once every event was answered;
// `distinctTexts` as PostPlan::DistinctTexts and `texts` as PostPlan::Texts. Inline: in
// posters.cpp g++ 12 inlines the posting coroutines into it and takes their frames' own operator
// delete for a mismatch.
inline std::shared_ptr<PostPlan> PostAll(std::int64_t peerBase, std::int64_t count, int connections,
                                         unsigned threads, std::int64_t distinctTexts = 0,
                                         std::vector<std::string> texts = {}) {
    auto plan = std::make_shared<PostPlan>();
    plan->PeerBase = peerBase;
    plan->Count = count;
    plan->DistinctTexts = distinctTexts;
    plan->Texts = std::move(texts);
    Posters posters(plan, connections, threads);
    posters.Join();
    return plan;
}

}  // namespace botbench
