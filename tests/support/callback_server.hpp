#pragma once
// Test support for the callback endpoint: the bot's HTTP server with its one route, as the bot
// serves it, on a free loopback port. Header-only; a test binary that uses it links svc_vk.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/errors.hpp"
#include "platform/http_server/router.hpp"
#include "platform/http_server/server.hpp"

namespace testsupport {

// Makes a server in the empty `server` with POST /callback/message routed to `endpoint` (a
// vk::CallbackEndpoint, which must outlive the server), and starts it on a free port: two loops,
// the request log on `logFd` and the error output on `errorFd`, leaving signals and the file
// limit to the test process. Gives the port, or why the server did not start.
inline platform::Result<std::uint16_t> StartCallbackServer(
    std::optional<platform::http::Server>& server, platform::http::Handler endpoint, int logFd,
    int errorFd) {
    platform::http::ServerOptions options;
    options.Mode = platform::http::Mode::Test;
    options.LogFd = logFd;
    options.ErrorFd = errorFd;
    options.Threads = 2;
    options.HandleSignals = false;
    options.RaiseFileLimit = false;
    server.emplace(options);
    server->Handle("POST", "callback/message", "vk::HandleMessage", std::move(endpoint));
    return server->Start(0);
}

}  // namespace testsupport
