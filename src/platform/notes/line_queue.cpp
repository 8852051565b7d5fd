#include "platform/notes/line_queue.hpp"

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

#include "platform/write_whole.hpp"

namespace platform::notes {
namespace {

using namespace std::chrono_literals;

// A record's entry in a ring's index: its length, or with PAD set, bytes that the producer
// skipped at the end of the data because the record did not fit there (records never wrap, so
// that the writer can hand a run of them to write(2) straight from the ring).
using Entry = std::uint32_t;
constexpr Entry PAD = Entry{1} << 31;
// Index entries per data byte: a record is a line of 60 bytes or more.
constexpr std::size_t BYTES_PER_ENTRY = 32;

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

// How often a Flush looks at the rings again while it waits, whether or not the writer told it.
constexpr auto FLUSH_LOOK = 10ms;

// One producer's ring: the records' bytes, and their lengths in an index. The heads (what is
// published) are written by the producer alone, the tails (what is written out) by the writer
// alone; each is read by the other with acquire, so a record is complete before the writer sees
// its entry, and written out before its space is reused. The writer never copies the bytes: it
// writes them from the ring, so with an output that does not read them (/dev/null) they never
// leave the producer's cache.
struct Ring {
    explicit Ring(std::size_t bytes)
        : Data(new char[bytes]),
          Index(new Entry[bytes / BYTES_PER_ENTRY]),
          Size(bytes),
          Entries(bytes / BYTES_PER_ENTRY) {}

    alignas(64) std::atomic<std::uint64_t> IndexHead{0};
    std::uint64_t DataHead = 0;             // the producer's own; implied by the entries published
    std::uint64_t DataTailSeen = 0;         // the producer's last look at DataTail
    std::uint64_t IndexTailSeen = 0;        // and at IndexTail
    std::atomic<std::uint64_t> Dropped{0};  // records; written by the producer alone
    std::atomic<std::uint64_t> DroppedLines{0};  // their lines; likewise
    alignas(64) std::atomic<std::uint64_t> DataTail{0};
    std::atomic<std::uint64_t> IndexTail{0};
    std::unique_ptr<char[]> Data;
    std::unique_ptr<Entry[]> Index;
    std::size_t Size;     // bytes, a power of two
    std::size_t Entries;  // a power of two

    char* at(std::uint64_t position) const noexcept {
        return Data.get() + (static_cast<std::size_t>(position) & (Size - 1));
    }
    Entry& entry(std::uint64_t position) const noexcept {
        return Index[static_cast<std::size_t>(position) & (Entries - 1)];
    }
};

}  // namespace

struct LineQueue::State {
    int Fd;
    LineQueueOptions Options;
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
    // Flush's callers, told after each pass that wrote something (and they look again every
    // FLUSH_LOOK, should a pass end between their look and their wait).
    std::atomic<int> FlushWaiters{0};
    std::condition_variable Flushed;

    void wake() {
        {
            std::lock_guard lock(Lock);
            Woken = true;
        }
        Wake.notify_one();
    }

    bool pending() const noexcept {
        for (const auto& ring : Rings) {
            if (ring->IndexHead.load(std::memory_order_acquire) !=
                ring->IndexTail.load(std::memory_order_relaxed)) {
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

    std::uint64_t droppedLines() const noexcept {
        std::uint64_t total = 0;
        for (const auto& ring : Rings) total += ring->DroppedLines.load(std::memory_order_relaxed);
        return total;
    }

    void tellFlushers() {
        if (FlushWaiters.load(std::memory_order_acquire) == 0) return;
        { std::lock_guard lock(Lock); }
        Flushed.notify_all();
    }

    // Writes every record queued, straight from the rings: runs of whole records of at most
    // PIPE_BUF bytes (or one record) per write. Gives whether there was any.
    bool drain() {
        bool moved = false;
        for (const auto& ring : Rings) {
            std::uint64_t index = ring->IndexTail.load(std::memory_order_relaxed);
            std::uint64_t data = ring->DataTail.load(std::memory_order_relaxed);
            const std::uint64_t head = ring->IndexHead.load(std::memory_order_acquire);
            while (index != head) {
                std::uint64_t start = data;
                std::size_t run = 0;
                while (index != head) {
                    const Entry e = ring->entry(index);
                    if ((e & PAD) != 0) {
                        if (run != 0) break;  // the run ends at the ring's end
                        data += e & ~PAD;
                        start = data;
                        ++index;
                        continue;
                    }
                    // A record that begins the data follows one that ended at its end, with no
                    // skip between them: the run ends there too.
                    if (run != 0 && (run + e > PIPE_BUF || ring->at(data) == ring->Data.get())) {
                        break;
                    }
                    run += e;
                    data += e;
                    ++index;
                }
                if (run != 0) {
                    WriteWhole(Fd, std::string_view(ring->at(start), run));
                    moved = true;
                }
                ring->DataTail.store(data, std::memory_order_release);
                ring->IndexTail.store(index, std::memory_order_release);
            }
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
        ::pthread_setname_np(::pthread_self(), Options.ThreadName);
        std::uint64_t reported = 0;
        std::uint64_t reportedLines = 0;
        int idle = 0;
        for (;;) {
            // Seen before the last pass: the producers stopped before Close, so that pass takes
            // all they queued.
            const bool closing = Closing.load(std::memory_order_acquire);
            if (drain()) {
                tellFlushers();
                idle = 0;
                if (!closing) nap();
                continue;
            }
            if (const std::uint64_t dropped = this->dropped(); dropped > reported) {
                const std::uint64_t lines = droppedLines();
                if (Options.DroppedText) {
                    WriteWhole(Fd, Options.DroppedText(dropped - reported, lines - reportedLines));
                }
                reported = dropped;
                reportedLines = lines;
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

LineQueue::LineQueue(int fd, std::size_t producers, std::size_t ringBytes, LineQueueOptions options)
    : state_(std::make_shared<State>()) {
    state_->Fd = fd;
    state_->Options = std::move(options);
    const std::size_t size = std::bit_ceil(std::max(ringBytes, MIN_RING));
    for (std::size_t i = 0; i < producers; ++i)
        state_->Rings.push_back(std::make_unique<Ring>(size));
    writer_ = std::thread([state = state_] { state->run(); });
}

LineQueue::~LineQueue() { Close(CLOSE_TIMEOUT); }

bool LineQueue::Push(std::size_t producer, std::string_view record) noexcept {
    Ring& ring = *state_->Rings[producer];
    const std::uint64_t need = record.size();
    const std::size_t offset = static_cast<std::size_t>(ring.DataHead) & (ring.Size - 1);
    // A record that does not fit before the data's end starts over at its beginning.
    const std::uint64_t pad = need > ring.Size - offset ? ring.Size - offset : 0;
    const std::uint64_t entries = pad != 0 ? 2 : 1;
    const std::uint64_t index = ring.IndexHead.load(std::memory_order_relaxed);
    const auto fits = [&] {
        return ring.DataHead + pad + need - ring.DataTailSeen <= ring.Size &&
               index + entries - ring.IndexTailSeen <= ring.Entries;
    };
    if (!fits()) {
        ring.DataTailSeen = ring.DataTail.load(std::memory_order_acquire);
        ring.IndexTailSeen = ring.IndexTail.load(std::memory_order_acquire);
        if (!fits()) {
            const auto lines =
                static_cast<std::uint64_t>(std::count(record.begin(), record.end(), '\n'));
            ring.Dropped.store(ring.Dropped.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
            ring.DroppedLines.store(ring.DroppedLines.load(std::memory_order_relaxed) + lines,
                                    std::memory_order_relaxed);
            if (state_->Options.OnDrop) state_->Options.OnDrop(lines);
            return false;
        }
    }
    if (pad != 0) {
        ring.entry(index) = PAD | static_cast<Entry>(pad);
        ring.DataHead += pad;
    }
    std::memcpy(ring.at(ring.DataHead), record.data(), record.size());
    ring.entry(index + entries - 1) = static_cast<Entry>(need);
    ring.DataHead += need;
    ring.IndexHead.store(index + entries, std::memory_order_release);
    // No fence before the look (it would cost every line a locked instruction): a producer that
    // misses the writer's going to sleep by a hair leaves its line for the writer's next look,
    // IDLE_LOOK later at most.
    if (state_->Sleeping.load(std::memory_order_relaxed)) state_->wake();
    return true;
}

bool LineQueue::Flush(std::chrono::milliseconds timeout) const {
    State& state = *state_;
    std::vector<std::uint64_t> queued;
    for (const auto& ring : state.Rings) {
        queued.push_back(ring->IndexHead.load(std::memory_order_acquire));
    }
    const auto written = [&] {
        for (std::size_t i = 0; i < queued.size(); ++i) {
            if (state.Rings[i]->IndexTail.load(std::memory_order_acquire) < queued[i]) return false;
        }
        return true;
    };
    if (written()) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    state.FlushWaiters.fetch_add(1, std::memory_order_acq_rel);
    state.wake();
    bool done = false;
    {
        std::unique_lock lock(state.Lock);
        while (!(done = written()) && std::chrono::steady_clock::now() < deadline) {
            state.Flushed.wait_for(lock, FLUSH_LOOK);
        }
    }
    state.FlushWaiters.fetch_sub(1, std::memory_order_acq_rel);
    return done;
}

std::uint64_t LineQueue::DroppedRecords() const noexcept { return state_->dropped(); }

bool LineQueue::Close(std::chrono::milliseconds timeout) {
    if (!writer_.joinable()) return flushed_;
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
    flushed_ = done;
    return done;
}

}  // namespace platform::notes
