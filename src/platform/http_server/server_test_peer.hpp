#pragma once
// What tests (and benchmarks) ask of a Server beyond what the bot needs: figures of its insides
// that no caller of the server acts on.

#include <cstddef>

#include "platform/http_server/server.hpp"

namespace platform::http {

class ServerTestPeer {
public:
    // The background tasks started and not yet finished.
    static std::size_t RunningTasks(const Server& server) noexcept;

    // The public listener's cap on connections at once, as Start set it (0 before Start).
    static std::size_t ConnectionCap(const Server& server) noexcept;

    // The bytes that the open connections keep between their requests (the capacity of their
    // read buffer, path buffers, response and output), since what one large request grew must
    // not stay with its connection. Blocks until every loop has answered, a second at most for
    // each (a loop that stops meanwhile never answers, and its connections do not count); not
    // from a loop thread.
    static std::size_t RetainedConnectionBytes(const Server& server);
};

}  // namespace platform::http
