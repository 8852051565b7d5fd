/*
 * Joins a tag and a text into one newline-ended record and sends it down one of two paths: through
 * the queue, whose writer thread does the output, or straight to the descriptor on the caller's
 * thread. Throttling is a separate step that neither path checks, so a caller that wants it asks
 * Admit first. One mutex guards the map of throttles, another the queue's single ring.
 */
#include "platform/notes/sink.hpp"

#include <cstdlib>
#include <utility>

#include "platform/text/numbers.hpp"
#include "platform/write_whole.hpp"

namespace platform::notes {
namespace {

std::string droppedText(std::uint64_t notes, std::uint64_t) {
    std::string line(SINK_TAG);
    line.append(" ");
    text::AppendDecimal(line, notes);
    line.append(notes == 1 ? " note" : " notes");
    line.append(" dropped: the error output did not take them in time\n");
    return line;
}

std::string record(const Source& source, std::string_view text) {
    std::string out;
    out.reserve(source.Tag.size() + text.size() + 2);
    out.append(source.Tag).append(" ").append(text);
    // The blank appended above keeps back() valid even when tag and text are both empty.
    if (out.back() != '\n') out.push_back('\n');
    return out;
}

}  // namespace

Sink::Sink(SinkOptions options)
    : fd_(options.Fd),
      now_(std::move(options.Now)),
      queue_(options.Fd, 1, options.QueueBytes,
             LineQueueOptions{.ThreadName = "notes", .DroppedText = droppedText}) {}

Sink::~Sink() { Close(FLUSH_TIMEOUT); }

std::optional<std::uint64_t> Sink::Admit(const Source& source, std::int64_t key) {
    Throttle* throttle = nullptr;
    {
        std::lock_guard lock(throttlesMutex_);
        auto it = throttles_.find(source.Tag);
        if (it == throttles_.end()) {
            auto made = std::make_unique<Throttle>(source.Window);
            it = throttles_.emplace(std::string(source.Tag), std::move(made)).first;
        }
        throttle = it->second.get();  // lives as long as the sink
    }
    // Runs after the map's lock is released: the throttle has a lock of its own, so writers with
    // different tags meet only in the lookup.
    return throttle->Admit(key, now_ ? now_() : std::chrono::steady_clock::now());
}

bool Sink::Write(const Source& source, std::string_view text) {
    // Built before the lock, so that other writers wait only for the push.
    const std::string line = record(source, text);
    std::lock_guard lock(pushMutex_);
    return queue_.Push(0, line);
}

void Sink::WriteNow(const Source& source, std::string_view text) const noexcept {
    try {
        WriteWhole(fd_, record(source, text));
    } catch (...) {
        // No memory for the line: a start-up message is best effort like every other output.
    }
}

bool Sink::Flush(std::chrono::milliseconds timeout) const { return queue_.Flush(timeout); }

bool Sink::Close(std::chrono::milliseconds timeout) { return queue_.Close(timeout); }

void AppendHeldBack(std::string& text, std::uint64_t heldBack) {
    if (heldBack == 0) return;
    text.append(" (and ");
    text::AppendDecimal(text, heldBack);
    text.append(" more like it since the last such note)");
}

Sink& StandardError() {
    static Sink* const sink = [] {
        auto* made = new Sink;
        // Registered within the static's initializer, hence once; at exit it waits FLUSH_TIMEOUT
        // at most.
        std::atexit([] { StandardError().Flush(); });
        return made;
    }();
    return *sink;
}

}  // namespace platform::notes
