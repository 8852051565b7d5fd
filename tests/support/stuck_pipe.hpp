#pragma once
// Test support: an output that takes nothing until the test reads it (a standard output or error
// that nobody drains), as a pipe of one page. Header-only.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "support/loopback_http.hpp"

namespace testsupport {

class StuckPipe {
public:
    StuckPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_ = fds[0];
        write_ = fds[1];
        ::fcntl(write_, F_SETPIPE_SZ, 4096);
    }
    // Closes the read end, so that a writer still blocked on the pipe fails (SIGPIPE is ignored
    // where the server runs) rather than hangs the test. The write end is left to
    // CloseWriteEnd: a writer may still hold its number, which must not go to another file.
    ~StuckPipe() { ::close(read_); }
    StuckPipe(const StuckPipe&) = delete;
    StuckPipe& operator=(const StuckPipe&) = delete;

    int WriteFd() const noexcept { return write_; }

    // Once every writer is done with it.
    void CloseWriteEnd() noexcept {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }

    // Reads what comes until `needle` stands in all that was read (Text), `timeout` at most.
    bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
        return Eventually(
            [&] {
                pollfd p{read_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) readOnce();
                return text_.find(needle) != std::string::npos;
            },
            timeout, 1ms);
    }

    // Reads until every write end is closed (after CloseWriteEnd, and the writers' own).
    void ReadToEnd() {
        while (readOnce()) {
        }
    }

    const std::string& Text() const noexcept { return text_; }

private:
    bool readOnce() {
        char buffer[65536];
        const ssize_t n = ::read(read_, buffer, sizeof buffer);
        if (n <= 0) return false;
        text_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int read_ = -1;
    int write_ = -1;
    std::string text_;
};

}  // namespace testsupport
