#pragma once
// VK, Scryfall and the store as one fake proxy plays them for the bot under load (the bot's
// http_proxy and https_proxy; TLS ended with the test CA), told apart by Host, with counts of
// what each served.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_proxy.hpp"
#include "fakes/long_poll_vk.hpp"
#include "support/vk_answers.hpp"

namespace botbench {

// The host of the Long Poll server that the fake's groups.getLongPollServer names.
inline constexpr const char* LONG_POLL_HOST = "lp.vk.com";

// Holds callers until it opens. Each held store request blocks one proxy thread: the proxy is
// given more threads than the bot opens connections to one host.
class Gate {
public:
    void Close();
    void Open();
    void Pass();  // returns at once while open, else when it opens
    int Held() const { return held_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
    std::atomic<int> held_{0};
};

// Replies per peer for one range of peer ids.
class PeerCounts {
public:
    PeerCounts(std::int64_t base, std::size_t count) : base_(base), counts_(count) {}
    bool Add(std::int64_t peer);  // false: not in the range
    std::size_t Missing() const;
    std::size_t Duplicated() const;

private:
    std::int64_t base_;
    std::vector<std::atomic<std::uint32_t>> counts_;
};

// What the proxy answers; called on its threads, several at once.
class Upstreams {
public:
    // `held`: the peers of the in-flight scenario, HOLD_PEERS on.
    explicit Upstreams(std::size_t held);

    fakes::Reply Handle(const fakes::RecordedRequest& request);

    // The target of one messages.send to a peer of the hit path, for the bare loop to send the
    // same bytes; "" before the first.
    std::string VkSample() const;

    // When set, it answers every messages.send (the paced scenario's VK); it outlives the proxy.
    testsupport::PacedVk* PacedVk = nullptr;
    // When set, VK's Long Poll for the community: groups.getLongPollServer and the a_check
    // requests to the server it names (LONG_POLL_HOST); it outlives the proxy.
    fakes::LongPollVk* LongPoll = nullptr;
    Gate Store;  // closed: store pages wait
    std::atomic<std::uint64_t> ScryfallCount{0};
    std::atomic<std::uint64_t> StoreCount{0};
    std::atomic<std::uint64_t> VkCount{0};
    std::atomic<std::uint64_t> StrayCount{0};  // outside every range of peers, or another host
    PeerCounts Held;
    PeerCounts Warm;

private:
    const std::string card_;  // the Scryfall document, and
    const std::string page_;  // the store page, as every request gets them
    mutable std::mutex sampleMutex_;
    std::string vkSample_;
};

// The fake proxy of a load run, answering with `upstreams` (which must outlive it), recording
// nothing; its threads are named PROXY_THREAD, so that their CPU is told apart from the rest of
// this process.
class LoadProxy {
public:
    LoadProxy(unsigned threads, Upstreams& upstreams);

    std::string Url() const { return proxy_->Url(); }
    std::uint64_t Connections() const { return proxy_->Connections(); }
    unsigned Threads() const { return threads_; }

private:
    unsigned threads_;
    std::unique_ptr<fakes::FakeProxy> proxy_;
};

}  // namespace botbench
