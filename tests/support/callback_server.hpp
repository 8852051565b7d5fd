#pragma once
// Test support for the callback endpoint: the bot's HTTP server with its one route, as main
// serves it, on a free loopback port. Header-only; a test binary that uses it links svc_vk.

#include <cstdint>
#include <optional>

#include "platform/errors.hpp"
#include "platform/http_server/server.hpp"
#include "vk/handlers.hpp"

namespace testsupport {

// Makes a server in the empty `server` with POST /callback/message routed to
// vk::HandleMessage, and starts it on a free port: two loops, the request log on `logFd` and the
// error output on `errorFd`, leaving signals and the file limit to the test process. Gives the
// port, or why the server did not start. What the handler reads (the secret, the services, the
// search task) is set before, as main sets it before the loops start; so a test that changes it
// stops the server it had first.
inline platform::Result<std::uint16_t> StartCallbackServer(
    std::optional<platform::http::Server>& server, int logFd, int errorFd) {
    platform::http::ServerOptions options;
    options.Mode = platform::http::Mode::Test;
    options.LogFd = logFd;
    options.ErrorFd = errorFd;
    options.Threads = 2;
    options.HandleSignals = false;
    options.RaiseFileLimit = false;
    server.emplace(options);
    server->Handle("POST", "callback/message", "vk::HandleMessage", vk::HandleMessage);
    return server->Start(0);
}

}  // namespace testsupport
