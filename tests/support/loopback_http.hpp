#pragma once
// Test support for the HTTP server: a plain blocking client on loopback that sends raw bytes
// and reads whole responses with a deadline, a capture of what the server writes on a file
// descriptor, and a wait for a condition that another process or thread makes true.
// Header-only, so any test binary can use it without linking anything new.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testsupport {

using namespace std::chrono_literals;

// Checks `condition` every `pause` until it holds (true) or `timeout` has passed (false): for
// what happens elsewhere, in the server or a fake, with no event to wait on.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds pause = 10ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

// An in-memory file (memfd) that the server writes its log or its error output to. Reading it
// does not move the writers' offset, so a test can look while the server goes on writing.
// The lines of `text` without their line feeds; a line is complete with its line feed, and what
// follows the last one is left out.
inline std::vector<std::string> CompleteLines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class Capture {
public:
    Capture() : fd_(::memfd_create("capture", MFD_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    }
    ~Capture() { ::close(fd_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int Fd() const noexcept { return fd_; }

    std::string Text() const {
        std::string text;
        char buf[8192];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

    std::vector<std::string> Lines() const { return CompleteLines(Text()); }

    // Waits until at least `count` complete lines are there (the log line of a request is
    // written just after its reply, so a test may look before it lands).
    std::vector<std::string> WaitForLines(std::size_t count,
                                          std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto lines = Lines();
            if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
            std::this_thread::sleep_for(2ms);
        }
    }

    bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 5s) const {
        return Eventually([&] { return Text().find(needle) != std::string::npos; }, timeout, 2ms);
    }

private:
    int fd_;
};

struct Reply {
    unsigned Status = 0;
    std::vector<std::pair<std::string, std::string>> Headers;  // in order, names as sent
    std::string Body;

    // The first value of the header `name` (any letter case); nothing when it is absent.
    std::optional<std::string> Header(std::string_view name) const {
        for (const auto& [n, v] : Headers) {
            if (boost::beast::iequals(n, name)) return v;
        }
        return std::nullopt;
    }
};

// One TCP connection to 127.0.0.1 (or ::1) on `port`, with blocking sends and reads bounded by
// a deadline, so that a server that does not answer fails the test instead of hanging it.
class Connection {
public:
    explicit Connection(std::uint16_t port, bool ipv6 = false) : Connection(Unconnected{}, ipv6) {
        Connect(port);
    }

    // A socket that connects later (Connect): for a test that must arrange things between
    // making the descriptor and the connection's arrival at the server.
    struct Unconnected {};
    explicit Connection(Unconnected, bool ipv6 = false) : ipv6_(ipv6) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    void Connect(std::uint16_t port) {
        int rc = -1;
        if (ipv6_) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            addr.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        }
        if (rc != 0) throw std::runtime_error("connect failed: " + std::to_string(errno));
    }

    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const noexcept { return fd_; }

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("send failed: " + std::to_string(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The next response, or nothing when the connection ends or the deadline passes first.
    // `head`: the response to a HEAD request, which has no body whatever its headers say.
    std::optional<Reply> Read(bool head = false, std::chrono::milliseconds timeout = 5s) {
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.body_limit(boost::none);
        parser.eager(true);
        if (head) parser.skip(true);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!pending_.empty() && !parser.is_done()) {
                boost::beast::error_code ec;
                const std::size_t used =
                    parser.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
                pending_.erase(0, used);
                if (ec == boost::beast::http::error::need_more || used == 0) break;
                if (ec) return std::nullopt;
            }
            if (parser.is_done()) break;
            if (!fill(deadline)) {
                if (!closed_ || !parser.got_some()) return std::nullopt;
                boost::beast::error_code ec;
                parser.put_eof(ec);  // a body that ends with the connection
                if (ec || !parser.is_done()) return std::nullopt;
                break;
            }
        }
        Reply reply;
        auto& message = parser.get();
        reply.Status = message.result_int();
        for (const auto& field : message) {
            reply.Headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
        }
        reply.Body = std::move(message.body());
        return reply;
    }

    // Reads exactly `n` bytes (or fewer, when the connection ends or the deadline passes).
    std::string ReadRaw(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pending_.size() < n && fill(deadline)) {
        }
        std::string out = pending_.substr(0, n);
        pending_.erase(0, out.size());
        return out;
    }

    // Whether the server ends the connection (EOF or reset) within the deadline, with nothing
    // more sent.
    bool EndsWithNothingMore(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        return closed_ && pending_.empty();
    }

private:
    // Appends what arrives before the deadline; false at its end, on EOF or on a failure.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (closed_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool ipv6_ = false;
    std::string pending_;
    bool closed_ = false;
};

// A request as bytes: `method` `target` HTTP/1.1, Host, the extra header lines ("Name: value"),
// and Content-Length with the body when there is one.
inline std::string Request(std::string_view method, std::string_view target,
                           std::string_view body = {},
                           const std::vector<std::string>& headers = {}) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
    for (const auto& h : headers) out.append(h).append("\r\n");
    if (!body.empty() || method == "POST") {
        out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    out.append("\r\n").append(body);
    return out;
}

// A GET of `target` on 127.0.0.1:`port`, on a connection of its own: the reply, or nothing when
// the connection is refused or no whole reply comes in time.
inline std::optional<Reply> Get(std::uint16_t port, std::string_view target) {
    try {
        Connection c(port);
        c.Send(Request("GET", target));
        return c.Read();
    } catch (const std::runtime_error&) {
        return std::nullopt;  // refused
    }
}

}  // namespace testsupport
