#include "platform/http_server/log_queue.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "platform/http_server/clock.hpp"
#include "platform/http_server/metrics.hpp"
#include "platform/http_server/output.hpp"
#include "platform/http_server/server.hpp"

namespace platform::http::detail {
namespace {

using namespace std::chrono_literals;

// A record's length, in front of its bytes in the ring.
using Length = std::uint32_t;

// While lines come, the writer looks at the rings this often, without being woken: at 500,000
// lines a second a wake-up per line (a lock and a futex call on the loop's thread) cost the
// loops a fifth of their throughput, and a look per millisecond takes the lines in batches of
// dozens per ring. After IDLE_PASSES looks that found nothing it sleeps until a producer wakes it
// (the first line after a quiet spell pays for the wake-up), or IDLE_LOOK at most: a bound on
// what a wake-up lost to a race could cost, not the way lines normally reach it.
constexpr auto BUSY_LOOK = 1ms;
constexpr int IDLE_PASSES = 20;
constexpr auto IDLE_LOOK = 100ms;

constexpr std::size_t MIN_RING = 4096;

// One producer's ring. Head (bytes published) is written by the producer alone, Tail (bytes
// taken) by the writer alone; each is read by the other with acquire, so a record's bytes are
// complete before its Head is seen, and free before its space is reused.
struct Ring {
    explicit Ring(std::size_t bytes) : Data(new char[bytes]), Size(bytes) {}

    alignas(64) std::atomic<std::uint64_t> Head{0};
    std::uint64_t TailSeen = 0;             // the producer's last look at Tail
    std::atomic<std::uint64_t> Dropped{0};  // lines; written by the producer alone
    alignas(64) std::atomic<std::uint64_t> Tail{0};
    std::unique_ptr<char[]> Data;
    std::size_t Size;  // a power of two

    void copyIn(std::uint64_t at, const char* from, std::size_t n) noexcept {
        const std::size_t start = static_cast<std::size_t>(at) & (Size - 1);
        const std::size_t first = std::min(n, Size - start);
        std::memcpy(Data.get() + start, from, first);
        std::memcpy(Data.get(), from + first, n - first);
    }
    void copyOut(std::uint64_t at, char* to, std::size_t n) const noexcept {
        const std::size_t start = static_cast<std::size_t>(at) & (Size - 1);
        const std::size_t first = std::min(n, Size - start);
        std::memcpy(to, Data.get() + start, first);
        std::memcpy(to + first, Data.get(), n - first);
    }
};

}  // namespace

struct LineQueue::State {
    int Fd;
    std::vector<std::unique_ptr<Ring>> Rings;
    // Whether the writer may be asleep: set by it before its last look, read by every producer
    // after each push (a read of a line that stays in every cache while the writer is busy).
    alignas(64) std::atomic<bool> Sleeping{false};
    std::atomic<bool> Closing{false};
    std::mutex Lock;
    std::condition_variable Wake;      // the writer's sleep
    bool Woken = false;                // under Lock
    std::condition_variable Finished;  // Close's wait
    bool Done = false;                 // under Lock

    void wake() {
        {
            std::lock_guard lock(Lock);
            Woken = true;
        }
        Wake.notify_one();
    }

    bool pending() const noexcept {
        for (const auto& ring : Rings) {
            if (ring->Head.load(std::memory_order_acquire) !=
                ring->Tail.load(std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    std::uint64_t dropped() const noexcept {
        std::uint64_t total = 0;
        for (const auto& ring : Rings) total += ring->Dropped.load(std::memory_order_relaxed);
        return total;
    }

    // Moves every whole record queued to the output, PIPE_BUF bytes (or one record) per write.
    // Gives whether there was any.
    bool drain(std::string& batch) {
        bool moved = false;
        for (const auto& ring : Rings) {
            std::uint64_t tail = ring->Tail.load(std::memory_order_relaxed);
            const std::uint64_t head = ring->Head.load(std::memory_order_acquire);
            while (tail != head) {
                Length length = 0;
                ring->copyOut(tail, reinterpret_cast<char*>(&length), sizeof length);
                if (!batch.empty() && batch.size() + length > PIPE_BUF) {
                    WriteWhole(Fd, batch);
                    batch.clear();
                }
                const std::size_t at = batch.size();
                batch.resize(at + length);
                ring->copyOut(tail + sizeof length, batch.data() + at, length);
                tail += sizeof length + length;
                // Its space is free as soon as it is copied out, also while a write blocks.
                ring->Tail.store(tail, std::memory_order_release);
                moved = true;
            }
        }
        if (!batch.empty()) {
            WriteWhole(Fd, batch);
            batch.clear();
        }
        return moved;
    }

    void nap() {
        std::unique_lock lock(Lock);
        if (!Closing.load(std::memory_order_acquire)) Wake.wait_for(lock, BUSY_LOOK);
        Woken = false;
    }

    void sleep() {
        Sleeping.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!pending() && !Closing.load(std::memory_order_acquire)) {
            std::unique_lock lock(Lock);
            if (!Woken) Wake.wait_for(lock, IDLE_LOOK);
            Woken = false;
        }
        Sleeping.store(false, std::memory_order_relaxed);
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "http-log");
        std::string batch;
        batch.reserve(PIPE_BUF);
        std::uint64_t reported = 0;
        int idle = 0;
        for (;;) {
            // Seen before the last pass: the producers stopped before Close, so that pass takes
            // all they queued.
            const bool closing = Closing.load(std::memory_order_acquire);
            if (drain(batch)) {
                idle = 0;
                if (!closing) nap();
                continue;
            }
            if (const std::uint64_t dropped = this->dropped(); dropped > reported) {
                std::string note(SERVER_TAG);
                note.append(" ").append(LocalTimeText()).append(" | log: ");
                AppendDecimal(note, dropped - reported);
                note.append(" lines dropped: the output did not take them in time\n");
                WriteWhole(Fd, note);
                reported = dropped;
            }
            if (closing) break;
            if (++idle < IDLE_PASSES) {
                nap();
            } else {
                sleep();
            }
        }
        {
            std::lock_guard lock(Lock);
            Done = true;
        }
        Finished.notify_all();
    }
};

LineQueue::LineQueue(int fd, std::size_t producers, std::size_t ringBytes)
    : state_(std::make_shared<State>()) {
    state_->Fd = fd;
    const std::size_t size = std::bit_ceil(std::max(ringBytes, MIN_RING));
    for (std::size_t i = 0; i < producers; ++i)
        state_->Rings.push_back(std::make_unique<Ring>(size));
    writer_ = std::thread([state = state_] { state->run(); });
}

LineQueue::~LineQueue() { Close(LOG_FLUSH_TIMEOUT); }

bool LineQueue::Push(std::size_t producer, std::string_view record) noexcept {
    Ring& ring = *state_->Rings[producer];
    const std::uint64_t need = sizeof(Length) + record.size();
    const std::uint64_t head = ring.Head.load(std::memory_order_relaxed);
    if (head + need - ring.TailSeen > ring.Size) {
        ring.TailSeen = ring.Tail.load(std::memory_order_acquire);
        if (head + need - ring.TailSeen > ring.Size) {
            const auto lines =
                static_cast<std::uint64_t>(std::count(record.begin(), record.end(), '\n'));
            ring.Dropped.store(ring.Dropped.load(std::memory_order_relaxed) + lines,
                               std::memory_order_relaxed);
            CountDroppedLogLines(lines);
            return false;
        }
    }
    const auto length = static_cast<Length>(record.size());
    ring.copyIn(head, reinterpret_cast<const char*>(&length), sizeof length);
    ring.copyIn(head + sizeof length, record.data(), record.size());
    ring.Head.store(head + need, std::memory_order_release);
    // No fence before the look (it would cost every line a locked instruction): a producer that
    // misses the writer's going to sleep by a hair leaves its line for the writer's next look,
    // IDLE_LOOK later at most.
    if (state_->Sleeping.load(std::memory_order_relaxed)) state_->wake();
    return true;
}

bool LineQueue::Close(std::chrono::milliseconds timeout) {
    if (!writer_.joinable()) return true;
    state_->Closing.store(true, std::memory_order_release);
    state_->wake();
    bool done = false;
    {
        std::unique_lock lock(state_->Lock);
        done = state_->Finished.wait_for(lock, timeout, [&] { return state_->Done; });
    }
    if (done) {
        writer_.join();
    } else {
        writer_.detach();  // blocked in a write; it holds the state it uses
    }
    return done;
}

}  // namespace platform::http::detail
