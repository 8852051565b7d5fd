#pragma once
// The one way the bot writes operator notes and failure reports: a Sink that the process builds
// and hands to what writes them (the HTTP server, the VK outbox, the store scraper, the shared
// pacing). Each kind of note has its Source: a tag, so that a reader tells at once what wrote the
// note, and a window, so that one cause repeated (a peer resetting connections, VK refusing every
// reply) writes one note per window, the next one saying how many were held back. A note is one
// line; a failure report is one record of a few lines (its request, the call stack), written
// whole. Writing never waits for the output: notes go through a bounded queue to a writer thread
// (line_queue.hpp), and when standard error takes nothing for long they are dropped, counted, and
// a line says how many once it takes them again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/notes/line_queue.hpp"
#include "platform/notes/throttle.hpp"

namespace platform::notes {

// One kind of note: the tag in front of each of its notes, and how often it may write about one
// thing (a key of the writer's choosing: an error code, a kind of failure). Sources are told apart
// by their tags; a tag keeps the window it was first used with.
struct Source {
    std::string_view Tag;                          // "[cardbot-vk]"
    std::chrono::steady_clock::duration Window{};  // one note per key per window; zero: every note
};

// The queue between the writers of notes and the output: a few hundred notes, or a few failure
// reports with 64 KiB of request headers each (debug mode). When the sink closes, what is still
// queued gets FLUSH_TIMEOUT to be written.
inline constexpr std::size_t QUEUE_BYTES = 256u << 10;
inline constexpr std::chrono::milliseconds FLUSH_TIMEOUT{1000};

// The tag of the line that says how many notes were dropped.
inline constexpr std::string_view SINK_TAG = "[cardbot-notes]";

struct SinkOptions {
    int Fd = 2;  // standard error
    std::size_t QueueBytes = QUEUE_BYTES;
    // The windows' clock; empty: the steady clock. Tests open a new window by moving theirs.
    std::function<std::chrono::steady_clock::time_point()> Now = {};
};

// Safe for concurrent use from any thread: a note costs its writer a short lock (the throttle's,
// then the queue's while the note is copied into it), never a write(2).
class Sink {
public:
    // Starts the writer thread ("notes").
    explicit Sink(SinkOptions options = {});
    // Close(FLUSH_TIMEOUT).
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Whether a note of `source` about `key` may go out now: then how many were held back since
    // the last one (0 for the first), for the note to say; otherwise nothing, and this one is
    // counted as held back. For a writer that composes a costly note (a call stack) only when it
    // goes out; Note does both steps.
    std::optional<std::uint64_t> Admit(const Source& source, std::int64_t key);

    // Queues `text` (a line, or a headline and the lines under it) with the source's tag and a
    // blank in front and a "\n" after unless it has one, whatever the window. False when it was
    // dropped: the queue was full.
    bool Write(const Source& source, std::string_view text);

    // Admit, then `compose(std::string& text, std::uint64_t heldBack)` (called only for a note that
    // goes out) and Write. Gives whether the note was queued.
    template <class Compose>
    bool Note(const Source& source, std::int64_t key, Compose&& compose) {
        const auto heldBack = Admit(source, key);
        if (!heldBack) return false;
        std::string text;
        compose(text, *heldBack);
        return Write(source, text);
    }

    // Writes `text` as Write would, at once, on the caller's thread, whatever the window: for
    // start-up messages, written before serving begins, when nothing else writes notes and when
    // a process that cannot start ends right after (a queued line could be left behind). Also
    // blocks as long as the output does.
    void WriteNow(const Source& source, std::string_view text) const noexcept;

    // Waits until what was queued before the call has been written, `timeout` at most (false
    // then). Never from an event loop: an output that takes nothing holds the caller for the whole
    // timeout. For a process that is about to end, and for tests that read the output.
    bool Flush(std::chrono::milliseconds timeout = FLUSH_TIMEOUT) const;

    // Once nothing writes notes any more: writes what is queued (FLUSH_TIMEOUT at most) and ends
    // the writer. False when the output did not take it all in time.
    bool Close(std::chrono::milliseconds timeout = FLUSH_TIMEOUT);

    // The notes dropped so far because the queue was full.
    std::uint64_t Dropped() const noexcept { return queue_.DroppedRecords(); }

    int Fd() const noexcept { return fd_; }

private:
    const int fd_;
    const std::function<std::chrono::steady_clock::time_point()> now_;
    std::mutex throttlesMutex_;
    std::map<std::string, std::unique_ptr<Throttle>, std::less<>> throttles_;  // by tag
    std::mutex pushMutex_;  // the queue has one ring, filled by any thread
    LineQueue queue_;
};

// Appends " (and <heldBack> more like it since the last such note)" when `heldBack` is not 0: the
// words a note uses to say what its window held back.
void AppendHeldBack(std::string& text, std::uint64_t heldBack);

// A sink on standard error, made on first use and never destroyed (what is queued is flushed at
// exit): for writers that were given no sink of the process's. The process's own sink is the one
// its entry builds and hands out.
Sink& StandardError();

// `sink`, or StandardError() when a writer was given none.
inline Sink& OrStandardError(Sink* sink) { return sink != nullptr ? *sink : StandardError(); }

}  // namespace platform::notes
