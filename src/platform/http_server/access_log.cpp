/*
 * Turns each finished request into a line of text and hands it to a queue that a writer thread
 * empties. Write has Format build the text in a buffer of the calling thread, then pushes it under
 * the producer's number. Start creates the queue, so it comes before Write; Finish closes it and
 * reports success for a log that was never started. ClientAddress stands apart: it picks an
 * address from header values and the peer.
 */
#include "platform/http_server/access_log.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "platform/http_server/clock.hpp"
#include "platform/http_server/metrics.hpp"
#include "platform/http_server/output.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/numbers.hpp"
#include "platform/text/trim.hpp"

namespace platform::http {

using text::AppendDecimal;
using text::AppendPrintable;

namespace {

using namespace std::string_view_literals;

// Bounds that keep a line (with colours and a lost-reply line) below PIPE_BUF (4096).
constexpr std::size_t MAX_PATH = 2048;
constexpr std::size_t MAX_CLIENT = 64;
constexpr std::size_t MAX_METHOD = 24;
constexpr std::size_t MAX_LOST = 256;

constexpr std::string_view RESET = "\x1b[0m";

// Whatever lies outside 200 to 499 falls through to red, 1xx included.
std::string_view statusColour(unsigned status) noexcept {
    if (status >= 200 && status < 300) return "\x1b[32m";  // green
    if (status >= 300 && status < 400) return "\x1b[37m";  // white
    if (status >= 400 && status < 500) return "\x1b[33m";  // yellow
    return "\x1b[31m";                                     // red
}

// Names match exactly, case included. The empty result for other methods is also a signal: Format
// then writes no reset and leaves the padding to appendField.
std::string_view methodColour(std::string_view method) noexcept {
    if (method == "GET") return "\x1b[34m";      // blue
    if (method == "POST") return "\x1b[36m";     // cyan
    if (method == "PUT") return "\x1b[33m";      // yellow
    if (method == "DELETE") return "\x1b[31m";   // red
    if (method == "PATCH") return "\x1b[32m";    // green
    if (method == "HEAD") return "\x1b[35m";     // magenta
    if (method == "OPTIONS") return "\x1b[37m";  // white
    return {};
}

// Appends `text` cut to `limit` bytes (marked "..."), shown printable, padded with spaces to
// `width` bytes.
void appendField(std::string& out, std::string_view text, std::size_t limit, std::size_t width) {
    const std::size_t start = out.size();
    // The mark counts towards the limit: with 64, a text of 70 bytes gives its first 61 and the
    // dots. The subtraction needs a limit of at least 3.
    if (text.size() > limit) {
        AppendPrintable(out, text.substr(0, limit - 3));
        out.append("..."sv);
    } else {
        AppendPrintable(out, text);
    }
    const std::size_t written = out.size() - start;
    if (written < width) out.append(width - written, ' ');
}

// 850ns, 41.2us, 12.3ms, 1.23s, 123.45s: three or more significant digits, right-aligned in 9.
void appendDuration(std::string& out, std::chrono::nanoseconds elapsed) {
    std::string text;
    // A negative duration becomes 0 here, as the cast would wrap it to a huge number.
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    // `scaled` is the value in tenths or hundredths of the unit, cut and not rounded: 41,250 ns /
    // 100 is 412, written as 41, a point and 2. So 999,999 ns stays "999.9us" and never shows as
    // 1000.0.
    const auto withDecimals = [&](std::uint64_t scaled, int decimals, std::string_view unit) {
        std::uint64_t divisor = decimals == 1 ? 10 : 100;
        AppendDecimal(text, scaled / divisor);
        text.push_back('.');
        const std::uint64_t fraction = scaled % divisor;
        // 1.05 s arrives as 105, whose remainder is 5; without the zero it would read "1.5s".
        if (decimals == 2 && fraction < 10) text.push_back('0');
        AppendDecimal(text, fraction);
        text.append(unit);
    };
    if (ns < 1'000) {
        AppendDecimal(text, ns);
        text.append("ns"sv);
    } else if (ns < 1'000'000) {
        withDecimals(ns / 100, 1, "us");
    } else if (ns < 1'000'000'000) {
        withDecimals(ns / 100'000, 1, "ms");
    } else {
        withDecimals(ns / 10'000'000, 2, "s");
    }
    if (text.size() < 9) out.append(9 - text.size(), ' ');
    out.append(text);
}

// What may pad an address in the forwarding headers.
constexpr std::string_view BLANKS = " \t";

}  // namespace

bool RequestLog::WantsColour(int fd) noexcept {
    if (::isatty(fd) != 1) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void RequestLog::Format(const LogEntry& entry, std::string_view localTime, bool colour,
                        std::string& out) {
    out.reserve(out.size() + 128 + entry.Path.size() + entry.Query.size());
    out.append(SERVER_TAG).append(" "sv).append(localTime).append(" | "sv);
    if (colour) out.append(statusColour(entry.Status));
    if (entry.Status < 100) out.append(entry.Status < 10 ? "  " : " ");
    AppendDecimal(out, entry.Status);
    if (colour) out.append(RESET);
    out.append(" | "sv);
    appendDuration(out, entry.Elapsed);
    out.append(" | "sv);
    appendField(out, entry.Client, MAX_CLIENT, 15);
    out.append(" | "sv);
    // A coloured method is padded after the reset, so that the escape codes do not count towards
    // the width: "GET" is followed by RESET and 4 spaces. The raw size serves for this because
    // only the plain names in methodColour get a colour.
    const std::string_view methodStart = colour ? methodColour(entry.Method) : std::string_view();
    out.append(methodStart);
    appendField(out, entry.Method, MAX_METHOD, methodStart.empty() ? 7 : 0);
    if (!methodStart.empty()) {
        out.append(RESET);
        if (entry.Method.size() < 7) out.append(7 - entry.Method.size(), ' ');
    }
    out.append(" | "sv);
    // The limit holds for path, "?" and query together: 2000 and 100 bytes would each pass alone,
    // so they are joined and cut as one. Shorter targets skip the extra string. An uncut path of
    // exactly 2048 bytes without a query also comes this way and stays whole.
    if (entry.Path.size() + entry.Query.size() + 1 > MAX_PATH) {
        std::string joined(entry.Path);
        if (!entry.Query.empty()) joined.append("?"sv).append(entry.Query);
        appendField(out, joined, MAX_PATH, 0);
    } else {
        appendField(out, entry.Path, MAX_PATH, 0);
        if (!entry.Query.empty()) {
            out.push_back('?');
            appendField(out, entry.Query, MAX_PATH, 0);
        }
    }
    out.push_back('\n');
    // Appended to the same buffer, so that one Push carries both lines.
    if (!entry.LostReply.empty()) {
        out.append(SERVER_TAG).append(" reply lost: "sv);
        appendField(out, entry.LostReply, MAX_LOST, 0);
        out.push_back('\n');
    }
}

RequestLog::~RequestLog() = default;  // the queue's destructor finishes it

namespace {

// The line after lines were dropped, written by the log's writer thread once it can write again.
std::string droppedLines(std::uint64_t, std::uint64_t lines) {
    std::string note(SERVER_TAG);
    note.append(" ").append(LocalTimeText()).append(" | log: ");
    AppendDecimal(note, lines);
    note.append(" lines dropped: the output did not take them in time\n");
    return note;
}

}  // namespace

void RequestLog::Start(std::size_t producers, std::size_t queueBytes) {
    queue_ = std::make_unique<notes::LineQueue>(
        fd_, producers, queueBytes,
        notes::LineQueueOptions{.ThreadName = "http-log",
                                .DroppedText = droppedLines,
                                .OnDrop = detail::CountDroppedLogLines});
}

void RequestLog::Write(std::size_t producer, const LogEntry& entry) const {
    // One buffer per thread, reused: a line costs no allocation once the buffer has grown.
    thread_local std::string line;
    // Format only appends; without this the thread's previous line would go out again in front.
    line.clear();
    Format(entry, LocalTimeText(), colour_, line);
    queue_->Push(producer, line);
}

bool RequestLog::Finish(std::chrono::milliseconds timeout) {
    return queue_ == nullptr || queue_->Close(timeout);
}

std::string_view ClientAddress(std::string_view forwardedFor, std::string_view realIp,
                               std::string_view peerHost) noexcept {
    const std::string_view first =
        text::Trim(forwardedFor.substr(0, forwardedFor.find(',')), BLANKS);
    if (!first.empty()) return first;
    const std::string_view real = text::Trim(realIp, BLANKS);
    if (!real.empty()) return real;
    return peerHost;
}

}  // namespace platform::http
