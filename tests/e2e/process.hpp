#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A child process for end-to-end tests: started with exactly the given environment and with
// its standard output and error on the given descriptors (for example testsupport::Capture), killed
// and reaped at destruction if it is still running.
class Process {
public:
    // Throws std::runtime_error when the program cannot be started.
    Process(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& environment, int stdoutFd, int stderrFd);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const noexcept { return pid_; }
    void Signal(int signal) const;

    // The status as waitpid(2) gives it, once the process has ended; nothing when it still runs
    // at the deadline.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Whether a status from Process::Wait is a normal exit with `code`; false for none (still
// running) and for an end by a signal.
bool ExitedWith(const std::optional<int>& status, int code);

// Tries one TCP connection to 127.0.0.1:`port`: 0 when it was accepted, else the errno of the
// failure (ECONNREFUSED when nothing listens there).
int ConnectErrno(std::uint16_t port);

// Waits until 127.0.0.1:`port` accepts a TCP connection. False when `process` ends first or the
// deadline passes.
bool WaitForListener(std::uint16_t port, Process& process,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport
