#pragma once
// One accepted connection: it reads its requests one after another (keep-alive, pipelining),
// answers each with Respond (respond.hpp), sends the answer and lists it in the request log,
// within the bounds of its deadline (loop.hpp, deadlines.hpp). Internal to the server (server.hpp
// is its public face); ConnectionMemory is here for its tests too.

#include <cstddef>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http_server/loop.hpp"
#include "platform/http_server/respond.hpp"

namespace platform::http::detail {

// A buffer of a connection that has grown beyond this many bytes (a request with a 64 KiB path
// or header) is given back after its request: ordinary requests stay well below it, so they keep
// their buffers and cost no allocation, and what an idle connection keeps stays small.
inline constexpr std::size_t KEPT_BUFFER_BYTES = 8192;

// What a connection keeps from one request to the next: the bytes read and not yet parsed, the
// path buffers, the response and its serialized bytes. In the connection's frame.
struct ConnectionMemory {
    boost::beast::flat_buffer Buffer;
    PathBuffers Paths;
    OutgoingResponse Response;
    std::string Out;

    // The bytes allocated for all of it.
    std::size_t Retained() const noexcept;
    // Gives back every buffer above KEPT_BUFFER_BYTES (the unparsed bytes are kept).
    void Trim() noexcept;
};

// The bytes that the connections of `loop` keep between requests (ConnectionMemory::Retained).
// On the loop's thread.
std::size_t RetainedBytes(const Loop& loop) noexcept;

// Serves `socket`, accepted from `peer`, on `loop` until it ends; `gate` counts it as open until
// then. Counts the connection's start and end on the loop. `loop`, `site` and `gate` outlive the
// connection while the loop runs.
void StartConnection(Loop& loop, const Site& site, Gate& gate, Socket socket,
                     const boost::asio::ip::tcp::endpoint& peer);

}  // namespace platform::http::detail
