#pragma once
// Test support for what writes notes: a note sink whose output is captured. Notes reach the
// output on the sink's writer thread, after the call that wrote them has returned; what a test
// reads here has been written first (each read waits until the sink has written what was queued
// before it), so that a test that looks right after an event, or for the absence of a note, sees
// what the event wrote. The windows of the notes' sources (a minute, an hour) run on a clock of
// the test's own, which moves only when the test moves it: a note held back stays held back
// however slow the machine, and the next window opens without waiting for it. Header-only; a
// test binary that uses it links svc_platform.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/notes/sink.hpp"
#include "support/loopback_http.hpp"

namespace testsupport {

// A clock for the windows of the notes' sources that moves only when the test moves it.
class WindowClock {
public:
    std::chrono::steady_clock::time_point Now() const noexcept {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(ticks_.load()));
    }
    // The next window of every source and key that wrote within `by` before.
    void Advance(std::chrono::steady_clock::duration by) noexcept { ticks_ += by.count(); }
    // For platform::notes::SinkOptions::Now; the clock outlives the sink.
    std::function<std::chrono::steady_clock::time_point()> Function() const {
        return [this] { return Now(); };
    }

private:
    std::atomic<std::chrono::steady_clock::rep> ticks_{0};
};

class CapturedNotes {
public:
    CapturedNotes() : sink_({.Fd = capture_.Fd(), .Now = clock_.Function()}) {}

    platform::notes::Sink& Sink() noexcept { return sink_; }
    int Fd() const noexcept { return capture_.Fd(); }
    void AdvanceWindows(std::chrono::steady_clock::duration by) noexcept { clock_.Advance(by); }

    std::string Text() const {
        sink_.Flush(std::chrono::seconds(10));
        return capture_.Text();
    }
    std::vector<std::string> Lines() const {
        sink_.Flush(std::chrono::seconds(10));
        return capture_.Lines();
    }
    bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 5s) const {
        return capture_.WaitFor(needle, timeout);
    }

private:
    Capture capture_;  // first: the sink writes to it until it closes
    WindowClock clock_;
    platform::notes::Sink sink_;
};

// A sink whose notes go nowhere, for what a test does not look at; it lives as long as the
// process.
inline platform::notes::Sink& DiscardedNotes() {
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    static platform::notes::Sink sink({.Fd = devNull});
    return sink;
}

}  // namespace testsupport
