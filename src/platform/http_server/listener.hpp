#pragma once
// An address that the server listens on: one acceptor per event loop, all on the same port
// (SO_REUSEPORT, so that the kernel spreads new connections over the loops), each taking the
// connections of its own loop up to that loop's share of the listener's cap. Internal to the
// server (server.hpp is its public face).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/errors.hpp"
#include "platform/http_server/connection.hpp"
#include "platform/http_server/loop.hpp"
#include "platform/http_server/server.hpp"

namespace platform::http::detail {

// The descriptors of the process as the public listener's cap sees them (see RESERVED_FDS).
struct FileBudget {
    std::size_t Limit;     // RLIMIT_NOFILE
    std::size_t Reserved;  // kept for outbound requests, Redis and the admin listener
    std::size_t Cap;       // what the public listener may hold at once: Limit less the reserve,
                           // or half of a limit too small for the reserve
};

// The budget of the current RLIMIT_NOFILE for a server of `loops` event loops.
FileBudget PublicShareOfFiles(std::size_t loops) noexcept;

class Listener {
public:
    // Called on a loop's thread when accepting has failed for good (after a note on the error
    // output). Must not throw.
    using FailureHook = std::function<void(const boost::system::error_code&)>;

    // `site` outlives the listener; so do the loops it binds to.
    Listener(const Site& site, FailureHook onFailure);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Binds an acceptor on each of `loops` to `address` (an empty host or "::": every local
    // address, IPv6 with IPv4 mapped, or IPv4 alone on a host without IPv6); port 0: a free port
    // chosen by the system, the same for all. A fixed port that anyone listens on already is
    // refused. Each loop takes at most `cap` divided by the loops (rounded up) connections at
    // once. Gives the port, or why binding failed (no acceptor is kept then). Once only, before
    // the loops run.
    Result<std::uint16_t> Bind(const std::vector<std::unique_ptr<Loop>>& loops,
                               const ListenAddress& address, std::size_t cap);

    // Starts an accept loop on each loop bound to. At its loop's share of the cap, an accept loop
    // stops accepting until one of its connections closes; for a site that makes room at its cap
    // (Site::MakeRoomAtCap), it first ends the oldest of them that waits for its peer
    // (MakeRoom, deadlines.hpp). A temporary accept failure (no
    // descriptors, a connection aborted before it was taken ...) is noted and retried after a
    // pause that starts at 5 ms and doubles up to 1 s; any other calls the failure hook.
    void Start();

    // Drops every acceptor bound (before Start), so that the loops may go.
    void Unbind() noexcept;

    // Closes every acceptor on its own loop (posted): their accept loops end, and new
    // connections are refused. Safe from any thread.
    void Close();

    struct LoopAcceptor;  // in listener.cpp

private:
    const Site& site_;
    FailureHook onFailure_;
    std::vector<std::unique_ptr<LoopAcceptor>> acceptors_;
};

}  // namespace platform::http::detail
