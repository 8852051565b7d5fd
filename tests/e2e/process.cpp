/*
 * Starts a child with posix_spawn, follows it with waitpid and probes loopback ports for its
 * listener. Running is the one place that reaps the child: it keeps the result in status_, and
 * Wait, WaitForListener and the destructor all poll through it, so the status can still be read
 * after the child is gone.
 */
#include "e2e/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

using namespace std::chrono_literals;

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment, int stdoutFd, int stderrFd) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A negative descriptor sends the stream to /dev/null. Otherwise dup2 makes a copy without
    // close-on-exec, which stays open in the new program.
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The error number is returned, not left in errno, so rc is what strerror gets. With an empty
    // environment envp holds just the null terminator and the child inherits no variables.
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
}

Process::~Process() {
    // Checked first so that SIGKILL can't go to a pid already reaped, which the system may have
    // reused.
    if (Running()) {
        ::kill(pid_, SIGKILL);
        Wait(10s);
    }
}

void Process::Signal(int signal) const { ::kill(pid_, signal); }

bool Process::Running() {
    // A child can be reaped once only, so later calls must answer from the stored status.
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Running comes before the clock, so even a zero timeout checks the child once.
    while (Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

bool ExitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

int ConnectErrno(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int error = rc == 0 ? 0 : errno;  // before close() may change errno
    ::close(fd);
    return error;
}

bool WaitForListener(std::uint16_t port, Process& process, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ConnectErrno(port) == 0) return true;
        // A child that dies during startup ends the wait here instead of using up the timeout.
        if (!process.Running()) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace testsupport
