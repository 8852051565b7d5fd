#pragma once
// SIGTERM and SIGINT for the one server of a process that takes them, apart from the lifecycle
// that they start: the handler may do only what is async-signal-safe, so it talks to the control
// loop through a pipe. Internal to the server.

#include <csignal>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace platform::http::detail {

// The first stop signal calls `onFirst` with its number on the control loop; from then on a stop
// signal ends the process at once (_exit(0)), whatever runs: a drain waiting for a task, a thread
// pool's destructor, a loop that stopped.
class StopSignals {
public:
    StopSignals(boost::asio::io_context& control, std::function<void(int)> onFirst)
        : control_(control), onFirst_(std::move(onFirst)) {}
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals() { Release(); }

    // Installs the handler, with its pipe to the control loop, and waits there for the first
    // signal. False when the pipe cannot be made (nothing is installed then; errno says why).
    bool Take();

    // Stops waiting on the control loop (its last moments); the handler stays until Release.
    void Cancel() noexcept;

    // Puts back the handlers that were there before Take. Idempotent.
    void Release() noexcept;

private:
    void await();

    boost::asio::io_context& control_;
    std::function<void(int)> onFirst_;
    std::optional<boost::asio::posix::stream_descriptor> reader_;  // the pipe's read end
    int writer_ = -1;
    bool taken_ = false;
    struct sigaction savedInt_ {};
    struct sigaction savedTerm_ {};
    char byte_ = 0;  // the signal's number
};

}  // namespace platform::http::detail
