#include "platform/http_client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fakes/fake_proxy.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/metrics/registry.hpp"
#include "support/environment.hpp"
#include "support/loopback_http.hpp"
#include "support/metrics_page.hpp"
#include "support/named_case.hpp"
#include "support/run.hpp"
#include "version.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using platform::Errc;
using testing::ElementsAre;
using testing::Pair;
using testsupport::MetricValue;
using testsupport::PrintTo;
using namespace std::chrono_literals;

const std::string USER_AGENT = "cardbot/" + std::string(build::VERSION);

using Outcome = std::optional<platform::Result<http::Response>>;  // empty until delivered

class ClientTest : public testing::Test {
protected:
    platform::Result<http::Response> get(http::Client& client, http::Request request) {
        return testsupport::RunTask(context_, client.Get(std::move(request)));
    }

    platform::Result<http::Response> get(http::Client& client, std::string url) {
        return get(client, http::Request{std::move(url), {}, false});
    }

    // Starts a GET of `url` in the background on context_; its outcome lands in `into` when it is
    // delivered. A signal on `slot` cancels it.
    void spawn(http::Client& client, std::string url, Outcome& into,
               asio::cancellation_slot slot = {}) {
        auto onDone = [&into](std::exception_ptr, platform::Result<http::Response> result) {
            into = std::move(result);
        };
        asio::co_spawn(context_, client.Get({std::move(url), {}, false}),
                       asio::bind_cancellation_slot(slot, std::move(onDone)));
    }

    const std::string caFile_ = fakes::TrustTestCa();  // before any client reads it
    asio::io_context context_;
};

TEST_F(ClientTest, SendsOnlyHostUserAgentAndTheRequestsOwnHeaders) {
    FakeServer server({.Tls = true});
    server.SetHandler([](const RecordedRequest&) {
        Reply reply = Reply::Json(R"({"error":true})", 404);
        reply.Headers.emplace_back("X-Trace", "a b");
        return reply;
    });
    http::Client client;

    auto plain = get(client, server.Origin() + "/method/messages.send?a=1&b=%D0%A0+x");
    ASSERT_TRUE(plain) << plain.error().message();
    // The status is handed up untouched; the body and headers of any status come with it.
    EXPECT_EQ(plain->Status, 404);
    EXPECT_EQ(plain->Body, R"({"error":true})");
    EXPECT_EQ(plain->Header("x-trace"), "a b");
    EXPECT_EQ(plain->Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(plain->Header("X-Absent"), "");

    auto withAccept = get(
        client, http::Request{
                    server.Origin() + "/cards/named?fuzzy=x", {"Accept: application/json"}, false});
    ASSERT_TRUE(withAccept);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].RequestLine(), "GET /method/messages.send?a=1&b=%D0%A0+x HTTP/1.1");
    EXPECT_THAT(requests[0].Headers,
                ElementsAre(Pair("Host", server.HostPort()), Pair("User-Agent", USER_AGENT)));
    EXPECT_EQ(requests[1].RequestLine(), "GET /cards/named?fuzzy=x HTTP/1.1");
    EXPECT_THAT(requests[1].Headers,
                ElementsAre(Pair("Host", server.HostPort()), Pair("User-Agent", USER_AGENT),
                            Pair("Accept", "application/json")));
    EXPECT_TRUE(requests[0].Tls);
}

// Sequential transfers, read whole or discarded, share one connection.
TEST_F(ClientTest, ReusesItsConnection) {
    FakeServer server({.Tls = true});
    server.SetHandler([](const RecordedRequest&) { return Reply::Text(std::string(5000, 'x')); });
    http::Client client;
    for (int i = 0; i < 6; ++i) {
        auto response = get(client, http::Request{server.Origin() + "/", {}, i % 2 == 1});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->Body.size(), i % 2 == 1 ? 0u : 5000u);
    }
    EXPECT_EQ(server.Connections(), 1u);
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
Reply hops(const RecordedRequest& request) {
    const int left = std::atoi(request.Target.c_str() + 5);
    if (left == 0) return Reply::Text("arrived");
    Reply reply = Reply::Redirect("/hop/" + std::to_string(left - 1), left % 2 ? 301 : 302);
    reply.Body = "moved";
    return reply;
}

TEST_F(ClientTest, FollowsNineRedirectsAndFailsOnTheTenth) {
    FakeServer server({.Tls = true}, hops);
    http::Client client;

    auto nine = get(client, server.Origin() + "/hop/9");
    ASSERT_TRUE(nine) << nine.error().message();
    EXPECT_EQ(nine->Status, 200);
    EXPECT_EQ(nine->Body, "arrived");
    // The last response's headers alone, not those of the redirects before it.
    EXPECT_EQ(nine->Header("Location"), "");
    EXPECT_EQ(server.RequestCount(), 10u);

    auto ten = get(client, server.Origin() + "/hop/10");
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error(), Errc::Transport);
    EXPECT_EQ(server.RequestCount(), 20u);  // the tenth redirect is not followed
}

struct FailureCase {
    const char* Name;
    Reply Answer;
    bool Discard;
    std::optional<Errc> Want;  // nullopt: success with the whole body
};

Reply sized(std::size_t bytes, bool chunked) {
    Reply reply = Reply::Text(std::string(bytes, 'b'));
    if (chunked) reply.Headers.emplace_back("Transfer-Encoding", "chunked");
    return reply;
}

Reply withMode(Reply::Mode mode) {
    return Reply::Text(std::string(800, 'h')).WithAction(mode);  // within the bound
}

constexpr std::size_t BOUND = 1000;

const FailureCase FAILURE_CASES[] = {
    {"BodyAtBound", sized(BOUND, false), false, std::nullopt},
    {"ChunkedBodyAtBound", sized(BOUND, true), false, std::nullopt},
    {"BodyOverBound", sized(BOUND + 1, false), false, Errc::TooLarge},
    {"ChunkedBodyOverBound", sized(BOUND + 1, true), false, Errc::TooLarge},
    {"DiscardedBodyOverBound", sized(BOUND + 1, true), true, Errc::TooLarge},
    {"ClosedMidBody", withMode(Reply::Mode::CloseMidBody), false, Errc::Transport},
    {"ClosedWithoutAnswer", withMode(Reply::Mode::Close), false, Errc::Transport},
    {"NeverAnswered", withMode(Reply::Mode::NeverAnswer), false, Errc::Timeout},
};

class ClientFailure : public ClientTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(ClientFailure, MapsOntoErrc) {
    const auto& row = GetParam();
    FakeServer server({.Tls = true});
    server.SetHandler([&](const RecordedRequest&) { return row.Answer; });
    http::Client client({.RequestTimeout = 1s, .MaxBodyBytes = BOUND});
    auto response = get(client, http::Request{server.Origin() + "/", {}, row.Discard});
    if (!row.Want) {
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->Body, row.Answer.Body);
        return;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), *row.Want) << response.error().message();
}

INSTANTIATE_TEST_SUITE_P(All, ClientFailure, testing::ValuesIn(FAILURE_CASES),
                         testsupport::CaseName());

// A server that completes TCP and then says nothing: the handshake bound ends the transfer long
// before the connect and request bounds would (the run limit of 20 s catches it otherwise).
TEST_F(ClientTest, BoundsTheTlsHandshake) {
    fakes::SilentServer silent;
    http::Client client(
        {.ConnectTimeout = 60s, .TlsHandshakeTimeout = 300ms, .RequestTimeout = 60s});
    auto response = get(client, "https://127.0.0.1:" + std::to_string(silent.Port()) + "/");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), Errc::Timeout);
    EXPECT_EQ(silent.Connections(), 1u);
}

TEST_F(ClientTest, RefusesWhatItMustNotFetch) {
    FakeServer wrongName({.Tls = true, .Hosts = {"elsewhere.test"}});
    FakeServer toFile(
        {}, [](const RecordedRequest&) { return Reply::Redirect("file:///etc/hostname"); });

    const std::pair<const char*, std::string> cases[] = {
        {"certificate for another name", wrongName.Origin() + "/"},
        {"redirect to file:", toFile.Origin() + "/"},
        {"file: URL", "file:///etc/hostname"},
        {"ftp: URL", "ftp://127.0.0.1:1/"},
        {"not a URL", "no scheme at all"},
        {"empty URL", ""},
    };
    http::Client client;
    for (const auto& [name, url] : cases) {
        auto response = get(client, url);
        ASSERT_FALSE(response) << name;
        EXPECT_EQ(response.error(), Errc::Transport) << name;
    }
    EXPECT_EQ(wrongName.RequestCount(), 0u);
}

// Every variable libcurl might take a proxy from, and HTTP_PROXY, which it must not: a test of
// proxies starts with none of them set, whatever the run was started with.
const std::vector<std::string> PROXY_VARIABLES = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",   "no_proxy",
                                                  "NO_PROXY",   "HTTP_PROXY"};

struct ProxyCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Variables;  // "PROXY" stands for its URL
    bool Https;
    enum { Connect, AbsoluteForm, Direct } Route;
};

const ProxyCase PROXY_CASES[] = {
    {"https_proxy", {{"https_proxy", "PROXY"}}, true, ProxyCase::Connect},
    {"HTTPS_PROXY", {{"HTTPS_PROXY", "PROXY"}}, true, ProxyCase::Connect},
    {"all_proxy", {{"all_proxy", "PROXY"}}, true, ProxyCase::Connect},
    {"http_proxy", {{"http_proxy", "PROXY"}}, false, ProxyCase::AbsoluteForm},
    {"no_proxy", {{"https_proxy", "PROXY"}, {"no_proxy", "127.0.0.1"}}, true, ProxyCase::Direct},
    // libcurl never reads HTTP_PROXY: a CGI program would get it from a request header.
    {"HTTP_PROXY", {{"HTTP_PROXY", "PROXY"}}, false, ProxyCase::Direct},
    {"http_proxy for https", {{"http_proxy", "PROXY"}}, true, ProxyCase::Direct},
};

class ClientProxy : public ClientTest, public testing::WithParamInterface<ProxyCase> {};

TEST_P(ClientProxy, TakesTheProxyFromTheEnvironment) {
    const auto& row = GetParam();
    FakeServer server({.Tls = row.Https});
    fakes::FakeProxy proxy({}, [](const RecordedRequest&) { return Reply::Text("by proxy"); });
    testsupport::ScopedEnvironment environment(PROXY_VARIABLES);
    for (const auto& [name, value] : row.Variables) {
        environment.Set(name, value == "PROXY" ? proxy.Url() : value);
    }
    http::Client client;
    auto response = get(client, server.Origin() + "/results?name=x");
    ASSERT_TRUE(response) << response.error().message();

    switch (row.Route) {
        case ProxyCase::Connect:
            EXPECT_THAT(proxy.Connects(), ElementsAre(server.HostPort()));
            ASSERT_EQ(server.Requests().size(), 1u);
            EXPECT_EQ(server.Requests()[0].Target, "/results?name=x");
            EXPECT_EQ(response->Body, "ok");
            break;
        case ProxyCase::AbsoluteForm:
            EXPECT_TRUE(proxy.Connects().empty());
            ASSERT_EQ(proxy.Requests().size(), 1u);
            EXPECT_EQ(proxy.Requests()[0].Target, server.Origin() + "/results?name=x");
            EXPECT_EQ(server.RequestCount(), 0u);
            EXPECT_EQ(response->Body, "by proxy");
            break;
        case ProxyCase::Direct:
            EXPECT_EQ(proxy.Connections(), 0u);
            EXPECT_EQ(server.RequestCount(), 1u);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(All, ClientProxy, testing::ValuesIn(PROXY_CASES),
                         [](const auto& test) { return testsupport::Identifier(test.param.Name); });

// How the end-to-end test plays the outside services: one proxy address, TLS terminated there
// with a leaf for whatever host was CONNECTed, so names that resolve nowhere work.
TEST_F(ClientTest, ProxyCanPlayAnyHttpsHost) {
    fakes::FakeProxy proxy({.TerminateTls = true}, [](const RecordedRequest& request) {
        return Reply::Text("I am " + request.Header("Host"));
    });
    testsupport::ScopedEnvironment environment(PROXY_VARIABLES);
    environment.Set("https_proxy", proxy.Url());
    http::Client client;
    auto vk = get(client, "https://api.vk.test/method/messages.send?v=5.95");
    auto scryfall = get(client, "https://api.scryfall.test/cards/named?fuzzy=x");
    ASSERT_TRUE(vk) << vk.error().message();
    ASSERT_TRUE(scryfall) << scryfall.error().message();
    EXPECT_EQ(vk->Body, "I am api.vk.test");
    EXPECT_EQ(scryfall->Body, "I am api.scryfall.test");
    EXPECT_THAT(proxy.Connects(), ElementsAre("api.vk.test:443", "api.scryfall.test:443"));
    ASSERT_EQ(proxy.Requests().size(), 2u);
    EXPECT_EQ(proxy.Requests()[0].RequestLine(), "GET /method/messages.send?v=5.95 HTTP/1.1");
    EXPECT_TRUE(proxy.Requests()[0].Tls);
}

struct TrustCase {
    const char* Name;
    enum { None, OurCa, OtherCa } File;
    bool Dir;  // SSL_CERT_DIR: the folder holding our CA under its hash name
    bool Trusted;
};

const TrustCase TRUST_CASES[] = {
    {"CertFile", TrustCase::OurCa, false, true},
    {"CertDir", TrustCase::None, true, true},
    {"AnotherCaInCertFile", TrustCase::OtherCa, false, false},
    // Without either, the system store decides, and it has never heard of the test CA.
    {"SystemStoreOnly", TrustCase::None, false, false},
};

class ClientTrust : public ClientTest, public testing::WithParamInterface<TrustCase> {};

// The trust store comes from SSL_CERT_FILE / SSL_CERT_DIR as the client finds them when made.
TEST_P(ClientTrust, VerifiesAgainstTheConfiguredStore) {
    const auto& row = GetParam();
    FakeServer server({.Tls = true});
    fakes::TestCa other;
    testsupport::ScopedEnvironment environment({"SSL_CERT_FILE", "SSL_CERT_DIR"});
    if (row.File != TrustCase::None) {
        environment.Set("SSL_CERT_FILE", row.File == TrustCase::OurCa
                                             ? fakes::TestCa::Shared().CaFile()
                                             : other.CaFile());
    }
    if (row.Dir) environment.Set("SSL_CERT_DIR", fakes::TestCa::Shared().Dir());
    http::Client client;
    auto response = get(client, server.Origin() + "/");
    if (row.Trusted) {
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->Body, "ok");
    } else {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), Errc::Transport);
        EXPECT_EQ(server.RequestCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ClientTrust, testing::ValuesIn(TRUST_CASES), testsupport::CaseName());

// Several loop threads share the client; each awaiter resumes on its own thread, and however many
// are in flight, the connections stay at the per-host cap.
TEST_F(ClientTest, ServesManyLoopsAtOnceWithinTheConnectionCap) {
    constexpr int LOOPS = 4;
    constexpr int PER_LOOP = 60;
    constexpr long CAP = 3;
    FakeServer server({.Tls = true, .Threads = 2}, [](const RecordedRequest& request) {
        Reply reply = Reply::Text(request.Target);
        reply.Delay = 2ms;  // keeps transfers overlapping, so that the cap is what holds them
        return reply;
    });
    http::Client client({.MaxConnectionsPerHost = CAP});

    struct Loop {
        asio::io_context Context;
        std::thread::id Thread;
        int Succeeded = 0;
        int ResumedElsewhere = 0;
    };
    std::vector<std::unique_ptr<Loop>> loops;
    for (int i = 0; i < LOOPS; ++i) loops.push_back(std::make_unique<Loop>());

    struct Task {
        static asio::awaitable<void> run(http::Client& client, Loop& loop, std::string url) {
            // Built before the co_await: g++ 12 destroys a braced temporary inside a co_await
            // expression twice.
            http::Request request{url, {}, false};
            auto response = co_await client.Get(std::move(request));
            if (std::this_thread::get_id() != loop.Thread) ++loop.ResumedElsewhere;
            if (response && response->Body == url.substr(url.find("/t/"))) ++loop.Succeeded;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < LOOPS; ++i) {
        Loop& loop = *loops[static_cast<std::size_t>(i)];
        for (int j = 0; j < PER_LOOP; ++j) {
            const auto url = server.Origin() + "/t/" + std::to_string(i) + "/" + std::to_string(j);
            asio::co_spawn(loop.Context, Task::run(client, loop, url), testsupport::Rethrow);
        }
        threads.emplace_back([&loop] {
            loop.Thread = std::this_thread::get_id();
            loop.Context.run_for(30s);
        });
    }
    for (auto& thread : threads) thread.join();

    for (const auto& loop : loops) {
        EXPECT_EQ(loop->Succeeded, PER_LOOP);
        EXPECT_EQ(loop->ResumedElsewhere, 0);
    }
    EXPECT_EQ(server.RequestCount(), static_cast<std::uint64_t>(LOOPS * PER_LOOP));
    EXPECT_LE(server.Connections(), static_cast<std::uint64_t>(CAP));
}

// Transfers running and transfers queued behind the connection cap all end with Transport when
// the client goes; nothing leaks (the sanitizer build checks) and nobody is left waiting.
TEST_F(ClientTest, DestroyedWithTransfersInFlight) {
    FakeServer server({.Tls = true}, [](const RecordedRequest&) {
        return Reply().WithAction(Reply::Mode::NeverAnswer);
    });
    auto client = std::make_unique<http::Client>(http::ClientOptions{.MaxConnectionsPerHost = 2});
    std::vector<Outcome> results(8);
    for (auto& result : results) spawn(*client, server.Origin() + "/", result);
    std::thread loop([this] { context_.run_for(20s); });
    testsupport::Eventually([&] { return server.RequestCount() >= 2; }, 10s, 5ms);
    EXPECT_EQ(server.RequestCount(), 2u);
    client.reset();
    loop.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error(), Errc::Transport);
    }
}

Reply stallOn(const RecordedRequest& request) {
    Reply reply = Reply::Text("fine");
    if (request.Target.starts_with("/stall")) reply.Action = Reply::Mode::NeverAnswer;
    return reply;
}

// Cancelling the awaiting operation drops the transfer, running or waiting for its turn; the
// running one's connection slot goes to the next transfer.
TEST_F(ClientTest, HonoursCancellation) {
    FakeServer server({.Tls = true}, stallOn);
    http::Client client({.MaxConnectionsPerHost = 1});
    asio::cancellation_signal running;
    asio::cancellation_signal waiting;
    Outcome cancelledRunning;
    Outcome cancelledWaiting;
    spawn(client, server.Origin() + "/stall/running", cancelledRunning, running.slot());
    spawn(client, server.Origin() + "/stall/waiting", cancelledWaiting, waiting.slot());
    asio::steady_timer timer(context_, 200ms);
    timer.async_wait([&](boost::system::error_code) {
        waiting.emit(asio::cancellation_type::all);
        running.emit(asio::cancellation_type::all);
    });
    context_.run_for(10s);
    for (const auto* result : {&cancelledRunning, &cancelledWaiting}) {
        ASSERT_TRUE(result->has_value());
        ASSERT_FALSE(**result);
        EXPECT_EQ((*result)->error(), asio::error::operation_aborted);
    }
    EXPECT_LE(server.RequestCount(), 1u);  // the waiting one never went out

    auto after = get(client, server.Origin() + "/next");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Body, "fine");
}

// The whole-request bound runs while a transfer waits for a connection too: behind one stalled
// connection, every queued request ends when its own bound passes, rather than one bound after
// another (which would take 20 x 300 ms, beyond the run's limit).
TEST_F(ClientTest, BoundsTransfersWaitingForAConnection) {
    FakeServer server({.Tls = true}, stallOn);
    http::Client client({.RequestTimeout = 300ms, .MaxConnectionsPerHost = 1});
    std::vector<asio::awaitable<platform::Result<http::Response>>> gets;
    for (int i = 0; i < 20; ++i)
        gets.push_back(client.Get({server.Origin() + "/stall", {}, false}));
    const auto results = testsupport::RunTasks(context_, std::move(gets), 3s);
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Errc::Timeout);
    }
}

// A second transfer to a host whose first one is still unanswered gets a connection of its own
// at once. With the wait for multiplexing (PIPEWAIT) on a connection that can never multiplex
// (plain HTTP/1.1: the store), it would stay queued until the first answer came, which here is
// never, so the run's limit ends it long before the request bound.
class ClientBesideAHeldTransfer : public ClientTest, public testing::WithParamInterface<bool> {};

TEST_P(ClientBesideAHeldTransfer, DoesNotWaitForIt) {
    FakeServer server({.Tls = GetParam()}, stallOn);
    Outcome held;  // declared first: it outlives the client and whatever it delivers
    http::Client client({.RequestTimeout = 60s});
    spawn(client, server.Origin() + "/stall", held);
    const auto quick =
        testsupport::RunTask(context_, client.Get({server.Origin() + "/quick", {}, false}), 10s);
    ASSERT_TRUE(quick) << quick.error().message();
    EXPECT_EQ(quick->Body, "fine");
    EXPECT_EQ(server.Connections(), 2u);
}

INSTANTIATE_TEST_SUITE_P(All, ClientBesideAHeldTransfer, testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Https" : "Http"; });

}  // namespace

namespace {

// What a scrape of the metrics page says of one series, "" when it is absent.
TEST_F(ClientTest, CountsEachRequestOfAServiceByHowItEnded) {
    static const http::RequestMetrics metrics("test-service");
    FakeServer server;
    server.SetHandler([](const RecordedRequest& r) {
        return Reply::Text("x", r.Target == "/missing" ? 404 : 200);
    });
    http::Client client;
    for (const char* path : {"/", "/", "/missing"}) {
        http::Request request{.Url = server.Origin() + path};
        request.Metrics = &metrics;
        ASSERT_TRUE(get(client, std::move(request)));
    }
    http::Request refused{.Url = "http://127.0.0.1:1/"};  // nothing listens on port 1
    refused.Metrics = &metrics;
    EXPECT_FALSE(get(client, std::move(refused)));

    const std::string labels = "{service=\"test-service\",result=";
    EXPECT_EQ(MetricValue("cardbot_outside_requests_total" + labels + "\"2xx\"}"), 2);
    EXPECT_EQ(MetricValue("cardbot_outside_requests_total" + labels + "\"4xx\"}"), 1);
    EXPECT_EQ(MetricValue("cardbot_outside_requests_total" + labels + "\"transport\"}"), 1);
    EXPECT_EQ(MetricValue("cardbot_outside_request_seconds_count{service=\"test-service\"}"), 4);
}

}  // namespace
