#pragma once
// The fixture of the server's tests over loopback (server_test.cpp and the files beside it, one
// per concern): a server on a free port with its outputs captured.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "answer_cases.hpp"
#include "platform/http_server/admin.hpp"
#include "platform/http_server/server.hpp"
#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"

namespace servertest {

using namespace std::chrono_literals;
namespace http = platform::http;
using testsupport::Connection;
using testsupport::Request;

// A server on a free loopback port with its outputs captured. Every server has the echo route,
// POST /callback/message; a test adds the small handlers of the behaviour it looks at.
class ServerTest : public testing::Test {
protected:
    // The server's threads go first: its loops may still be running a handler or hook that uses
    // the members below, `server` itself included (a connection accepted as the test ended). A
    // second Stop ends at once; Wait joins.
    void TearDown() override {
        if (!server) return;
        server->Stop();
        server->Stop();
        server->Wait();
        server.reset();
    }

    // Registers a route on the next start(), after the echo route.
    void route(std::string method, std::string path, http::Handler handler) {
        routes.push_back({std::move(method), std::move(path), std::move(handler)});
    }

    void start(http::Mode mode = http::Mode::Test, std::size_t threads = 2,
               std::chrono::milliseconds stopTimeout = 10s) {
        http::ServerOptions options = tuned;
        options.Mode = mode;
        options.LogFd = logFd >= 0 ? logFd : log.Fd();
        options.Notes = notes ? &*notes : &err.Sink();
        options.Threads = threads;
        options.HandleSignals = false;
        options.RaiseFileLimit = false;
        options.StopTimeout = stopTimeout;
        options.OnQuiet = onQuiet;
        options.QuietPeriod = quietPeriod;
        server = std::make_unique<http::Server>(options);
        server->Handle("POST", "callback/message", "test::echo", [this](http::Exchange& c) {
            ++calls;
            {
                std::lock_guard lock(mutex);
                bodies.emplace_back(c.Body());
            }
            c.WriteText(200, "text/plain; charset=utf-8", answercases::EchoText(c));
        });
        for (auto& r : routes) server->Handle(r.Method, r.Path, "test::" + r.Path, r.Handle);
        if (options.Admin) http::AddAdminRoutes(*server, checks);
        auto bound = server->Start(listenOn);
        ASSERT_TRUE(bound) << bound.error().message();
        port = *bound;
    }

    // A handler that starts a background task, which waits `wait`, then throws when `fail`,
    // and answers "spawned".
    http::Handler spawning(std::chrono::milliseconds wait, bool fail = false) {
        return [this, wait, fail](http::Exchange& c) {
            handlerThread = std::this_thread::get_id();
            c.Spawn(task(wait, fail));
            c.WriteText(200, "text/plain", "spawned");
        };
    }

    boost::asio::awaitable<void> task(std::chrono::milliseconds wait, bool fail) {
        taskThread = std::this_thread::get_id();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (fail) throw std::runtime_error("the task failed on purpose");
        taskDone = true;
    }

    struct ExtraRoute {
        std::string Method;
        std::string Path;
        http::Handler Handle;
    };

    testsupport::Capture log;
    testsupport::CapturedNotes err;
    // Set before start(): a sink of the test's own for the notes, instead of err's.
    std::optional<platform::notes::Sink> notes;
    std::vector<ExtraRoute> routes;  // set before start()
    std::unique_ptr<http::Server> server;
    std::uint16_t port = 0;
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::atomic<bool> taskDone{false};
    std::thread::id handlerThread;
    std::thread::id taskThread;
    std::function<void()> onQuiet;  // set before start()
    std::chrono::milliseconds quietPeriod{1000};
    // Set before start(): the options beyond the ones start() sets itself, the address, the
    // log's descriptor (-1: the capture), and what the two readiness checks, "redis" and
    // "vk", say (with tuned.Admin).
    http::ServerOptions tuned;
    std::optional<http::ListenAddress> listenOn = http::ListenAddress{"", 0};
    int logFd = -1;
    std::mutex readinessMutex;
    std::string redisReadiness;
    std::string vkReadiness;
    void setReadiness(std::string redis, std::string vk) {
        std::lock_guard lock(readinessMutex);
        redisReadiness = std::move(redis);
        vkReadiness = std::move(vk);
    }
    http::ReadinessChecks checks = [this] {
        http::ReadinessChecks made;
        made.Add("redis", [this] {
            std::lock_guard lock(readinessMutex);
            return redisReadiness;
        });
        made.Add("vk", [this] {
            std::lock_guard lock(readinessMutex);
            return vkReadiness;
        });
        return made;
    }();
};

inline std::optional<testsupport::Reply> exchangeOnce(std::uint16_t port,
                                                      const std::string& request,
                                                      bool head = false) {
    Connection c(port);
    c.Send(request);
    return c.Read(head);
}

}  // namespace servertest
