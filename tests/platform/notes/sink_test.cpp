#include "platform/notes/sink.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/stuck_pipe.hpp"

namespace {

using namespace std::chrono_literals;
using platform::notes::Sink;
using platform::notes::Source;
using testing::ElementsAre;

constexpr Source ONE_A_MINUTE{"[test-minute]", 1min};
constexpr Source EVERY_ONE{"[test-every]", {}};

// One note per key per window of its source, the next one out saying how many were held back;
// the text of a note held back is never composed; sources (tags) and keys have windows of their
// own; a source without a window passes every note.
TEST(Sink, OneNotePerSourceAndKeyPerWindowWithTheCountHeldBack) {
    testsupport::Capture out;
    testsupport::WindowClock clock;
    Sink sink({.Fd = out.Fd(), .Now = clock.Function()});
    int composed = 0;
    const auto note = [&](const Source& source, std::int64_t key, std::string text) {
        return sink.Note(source, key, [&](std::string& line, std::uint64_t heldBack) {
            ++composed;
            line.append(text);
            platform::notes::AppendHeldBack(line, heldBack);
        });
    };
    EXPECT_TRUE(note(ONE_A_MINUTE, 6, "first of 6"));
    EXPECT_FALSE(note(ONE_A_MINUTE, 6, "held back"));
    EXPECT_FALSE(note(ONE_A_MINUTE, 6, "held back"));
    EXPECT_TRUE(note(ONE_A_MINUTE, 10, "first of 10"));
    EXPECT_TRUE(note(EVERY_ONE, 6, "every one, 1"));
    EXPECT_TRUE(note(EVERY_ONE, 6, "every one, 2"));
    clock.Advance(59s);
    EXPECT_FALSE(note(ONE_A_MINUTE, 6, "held back"));
    clock.Advance(1s);
    EXPECT_TRUE(note(ONE_A_MINUTE, 6, "second of 6"));
    EXPECT_EQ(composed, 5);
    EXPECT_TRUE(sink.Write(ONE_A_MINUTE, "a headline\n  and a line under it\n"));

    ASSERT_TRUE(sink.Flush(10s));
    EXPECT_THAT(out.Lines(), ElementsAre("[test-minute] first of 6", "[test-minute] first of 10",
                                         "[test-every] every one, 1", "[test-every] every one, 2",
                                         "[test-minute] second of 6 (and 3 more like it since "
                                         "the last such note)",
                                         "[test-minute] a headline", "  and a line under it"));
    EXPECT_EQ(sink.Dropped(), 0u);
}

// A standard error that nobody reads (a one-page pipe): writing a note never waits for it, from
// any thread; the notes that do not fit in the queue are dropped and counted, and once the
// reader reads again a line says how many. Every note is either written or counted.
TEST(Sink, AnOutputNobodyReadsCostsDroppedNotesNotWaits) {
    testsupport::StuckPipe out;
    constexpr int THREADS = 4;
    constexpr int NOTES = 500;  // each, of 100 bytes: far more than the pipe and the queue hold
    {
        Sink sink({.Fd = out.WriteFd(), .QueueBytes = 8192});
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([&sink, t] {
                for (int i = 0; i < NOTES; ++i) {
                    std::string note = "writer " + std::to_string(t) + " note " + std::to_string(i);
                    note.resize(99, '.');
                    sink.Write(EVERY_ONE, note);
                }
            });
        }
        for (auto& writer : writers) writer.join();  // none of them waited for the pipe
        EXPECT_GT(sink.Dropped(), 0u);
        // Now the reader reads: the notes queued, then the count of the dropped ones.
        EXPECT_TRUE(out.ReadUntil(" dropped: ")) << out.Text();
        EXPECT_TRUE(sink.Close(10s));
    }
    out.CloseWriteEnd();
    out.ReadToEnd();
    const std::string& text = out.Text();

    std::size_t written = 0;
    std::uint64_t dropped = 0;
    const std::regex count(R"(^\[cardbot-notes\] (\d+) notes? dropped: the error output did not )"
                           R"(take them in time$)");
    EXPECT_TRUE(text.ends_with('\n')) << "a line cut short";
    for (const std::string& line : testsupport::CompleteLines(text)) {
        std::smatch m;
        if (std::regex_match(line, m, count)) {
            dropped += std::stoull(m[1].str());
        } else {
            EXPECT_TRUE(line.starts_with("[test-every] writer ")) << line;
            EXPECT_EQ(line.size(), EVERY_ONE.Tag.size() + 1 + 99) << line;
            ++written;
        }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(written + dropped, static_cast<std::size_t>(THREADS * NOTES));
}

}  // namespace
