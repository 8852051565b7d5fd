// Downloads: a body handed to a sink piece by piece on the awaiter's executor, paused while the
// sink lags, with bounds of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "support/named_case.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using platform::Errc;
using testsupport::PrintTo;
using namespace std::chrono_literals;

// Bytes no compressor or line ending would leave as they are.
std::string noise(std::size_t size, std::uint32_t seed = 7) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

Reply file(std::string body) {
    Reply reply;
    reply.Headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
    reply.Body = std::move(body);
    return reply;
}

// What reached a sink.
struct Received {
    std::string Bytes;
    std::size_t Pieces = 0;
    bool ElsewhereThanTheAwaiter = false;  // a piece came on another thread than the awaiter's
};

class DownloadTest : public testing::Test {
protected:
    // A sink that keeps what it gets in `into`, on the thread that runs context_.
    http::BodySink keeping(Received& into) {
        return [&into, awaiter = std::this_thread::get_id()](std::string_view bytes) {
            into.Bytes.append(bytes);
            ++into.Pieces;
            if (std::this_thread::get_id() != awaiter) into.ElsewhereThanTheAwaiter = true;
            return platform::Result<void>();
        };
    }

    platform::Result<http::Response> download(http::Client& client, std::string url,
                                              http::BodySink sink,
                                              http::DownloadOptions options = {}) {
        return testsupport::RunTask(
            context_, client.Download({std::move(url)}, std::move(sink), options), 60s);
    }

    const std::string caFile_ = fakes::TrustTestCa();  // before any client reads it
    asio::io_context context_;
};

// A sink slower than the loopback server, with room for a few pieces only: the transfer pauses
// and resumes many times, and every byte arrives once, in order, on the awaiter's thread. The
// server's Content-Encoding is left as it is (a bulk file is stored as Scryfall compressed it).
TEST_F(DownloadTest, HandsTheBodyOverInOrderWhateverTheSinksPace) {
    const std::string body = noise(6u << 20);
    FakeServer server({.Tls = true}, [&body](const RecordedRequest&) { return file(body); });
    http::Client client;
    Received got;
    auto keep = keeping(got);
    auto slow = [&keep, &got](std::string_view bytes) {
        if (got.Pieces % 8 == 0) std::this_thread::sleep_for(1ms);
        return keep(bytes);
    };
    const auto done =
        download(client, server.Origin() + "/file.json", slow, {.BufferBytes = 64u << 10});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->Status, 200);
    EXPECT_EQ(done->Header("Content-Encoding"), "gzip");
    EXPECT_EQ(done->Body, "");
    EXPECT_EQ(got.Bytes.size(), body.size());
    EXPECT_TRUE(got.Bytes == body) << "the bytes differ from what was sent";
    EXPECT_GT(got.Pieces, 1u);
    EXPECT_FALSE(got.ElsewhereThanTheAwaiter);
}

// The sink's refusal is the outcome, and it gets nothing after it.
TEST_F(DownloadTest, EndsAtTheSinksRefusal) {
    FakeServer server({.Tls = true}, [](const RecordedRequest&) { return file(noise(8u << 20)); });
    http::Client client;
    std::size_t calls = 0;
    const auto done = download(client, server.Origin() + "/file.json",
                               [&calls](std::string_view) -> platform::Result<void> {
                                   if (++calls == 3) return Errc::Parse;
                                   return {};
                               });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), Errc::Parse);
    EXPECT_EQ(calls, 3u);
}

// An error page is not the file: the status comes back, and the sink sees none of its body.
TEST_F(DownloadTest, GivesTheSinkOnlyASuccessfulBody) {
    FakeServer server({.Tls = true}, [](const RecordedRequest&) {
        return Reply::Text("<html>Service Unavailable</html>", 503);
    });
    http::Client client;
    Received got;
    const auto done = download(client, server.Origin() + "/file.json", keeping(got));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->Status, 503);
    EXPECT_EQ(got.Pieces, 0u);
}

struct BoundCase {
    const char* Name;
    Reply::Mode Action;
    http::DownloadOptions Options;
    Errc Want;
};

// A body cut short, one beyond the download's bound (though far below a GET's 16 MiB bound of
// a body held whole, this being a download's own), and a server that sends nothing for longer
// than the stall bound.
const BoundCase BOUND_CASES[] = {
    {"Truncated", Reply::Mode::CloseMidBody, {}, Errc::Transport},
    {"BeyondItsBound", Reply::Mode::Answer, {.MaxBytes = 1u << 20}, Errc::TooLarge},
    {"Stalled", Reply::Mode::NeverAnswer, {.StallTimeout = 1s}, Errc::Timeout},
};

class DownloadBound : public DownloadTest, public testing::WithParamInterface<BoundCase> {};

TEST_P(DownloadBound, FailsTheDownload) {
    const BoundCase& c = GetParam();
    FakeServer server({.Tls = true}, [&c](const RecordedRequest&) {
        return file(noise(2u << 20)).WithAction(c.Action);
    });
    http::Client client;
    Received got;
    const auto done = download(client, server.Origin() + "/file.json", keeping(got), c.Options);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.Want);
}

INSTANTIATE_TEST_SUITE_P(All, DownloadBound, testing::ValuesIn(BOUND_CASES),
                         testsupport::CaseName());

// A sink that does not return (a loop of its own that is busy) holds up only its download: the
// client's thread goes on serving other requests meanwhile, and the download completes, whole,
// once the sink goes on.
TEST_F(DownloadTest, ASinkThatWaitsHoldsUpNoOtherRequest) {
    const std::string body = noise(4u << 20);
    FakeServer server({.Tls = true}, [&body](const RecordedRequest& r) {
        return r.Target == "/file.json" ? file(body) : Reply::Text("fine");
    });
    http::Client client;

    asio::io_context sinkLoop;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> firstPiece;
    std::string got;
    auto waiting = [&, released](std::string_view bytes) {
        if (got.empty()) {
            firstPiece.set_value();
            released.wait();
        }
        got.append(bytes);
        return platform::Result<void>();
    };
    std::optional<platform::Result<http::Response>> done;
    asio::co_spawn(
        sinkLoop,
        client.Download({server.Origin() + "/file.json"}, waiting, {.BufferBytes = 256u << 10}),
        [&done](std::exception_ptr, platform::Result<http::Response> result) {
            done = std::move(result);
        });
    std::thread sinkThread([&sinkLoop] { sinkLoop.run_for(60s); });
    firstPiece.get_future().wait();

    const auto other =
        testsupport::RunTask(context_, client.Get({server.Origin() + "/other"}), 10s);
    release.set_value();
    sinkThread.join();
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(other->Body, "fine");
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(*done) << done->error().message();
    EXPECT_TRUE(got == body) << "the bytes differ from what was sent";
}

}  // namespace
