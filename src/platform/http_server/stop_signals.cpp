/*
 * Carries a stop signal out of the handler and onto the control loop: the handler writes the
 * signal's number to a non-blocking pipe, and one pending asynchronous read there passes it to the
 * callback. The handler finds the pipe through process-wide atomics, so one instance at a time can
 * hold the signals.
 */
#include "platform/http_server/stop_signals.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>

namespace platform::http::detail {
namespace {

std::atomic<bool> stopSignalled{false};
std::atomic<int> stopSignalFd{-1};  // the pipe's write end, or -1

void onStopSignal(int signal) {
    // Either signal counts: SIGINT followed by SIGTERM exits here.
    if (stopSignalled.exchange(true)) ::_exit(0);
    // The write may change errno under the code that was interrupted.
    const int saved = errno;
    const int fd = stopSignalFd.load();
    if (fd >= 0) {
        const char byte = static_cast<char>(signal);  // SIGINT or SIGTERM: well below 128
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

bool StopSignals::Take() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    reader_.emplace(control_, fds[0]);
    writer_ = fds[1];
    // Otherwise a signal from an earlier Take would make the next one exit at once.
    stopSignalled.store(false);
    stopSignalFd.store(writer_);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &savedInt_);
    ::sigaction(SIGTERM, &action, &savedTerm_);
    taken_ = true;
    await();
    return true;
}

void StopSignals::await() {
    reader_->async_read_some(boost::asio::buffer(&byte_, 1),
                             [this](const boost::system::error_code& ec, std::size_t) {
                                 // A cancelled read arrives with an error and starts no stop.
                                 if (!ec) onFirst_(static_cast<unsigned char>(byte_));
                             });
}

void StopSignals::Cancel() noexcept {
    boost::system::error_code ignored;
    if (reader_) reader_->cancel(ignored);
}

void StopSignals::Release() noexcept {
    if (!taken_) return;
    // Cleared before the close, so a later signal finds -1, not a closed descriptor.
    stopSignalFd.store(-1);
    ::sigaction(SIGINT, &savedInt_, nullptr);
    ::sigaction(SIGTERM, &savedTerm_, nullptr);
    ::close(writer_);
    taken_ = false;
}

}  // namespace platform::http::detail
