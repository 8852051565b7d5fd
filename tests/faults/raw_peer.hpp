#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace faults {

// A plain-HTTP peer on 127.0.0.1 that misbehaves below the level of an HTTP answer, where
// fakes::FakeServer always speaks well-formed HTTP: it refuses connections, answers with bytes
// that are not HTTP, resets the connection in the middle of a body, or sends a body far beyond
// any sensible bound. Heal() turns it into a server that answers every request with 200 and the
// healthy body, on the same port, so that a test can show the bot recovers.
class RawPeer {
public:
    enum class Fault {
        Refuse,        // bound but not listening: every connect is refused (RST)
        Garbage,       // reads the request, answers 4 KiB of random bytes, closes
        ResetMidBody,  // a head that promises a body, half of it, then a TCP reset
        HugeLength,    // Content-Length of 100 MiB, then that body until the peer goes
        HugeChunked,   // 100 MiB in chunks with no length announced, until the peer goes
    };

    // `healthyBody` is what Heal() serves with `contentType`; for the huge faults it is also the
    // block the body is made of (repeated), so that a body that got through would parse.
    RawPeer(Fault fault, std::string healthyBody, std::string contentType);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::string Origin() const;  // "http://127.0.0.1:PORT"
    void Heal();

    // The request targets of every request head that arrived, in arrival order.
    std::vector<std::string> Targets() const;
    std::size_t RequestCount() const;

private:
    boost::asio::awaitable<void> accept();
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> misbehave(boost::asio::ip::tcp::socket& socket);
    void listen();

    const Fault fault_;
    const std::string body_;
    const std::string contentType_;
    std::atomic<bool> healthy_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_{context_};
    std::uint16_t port_ = 0;
    bool listening_ = false;  // touched on the context's thread once it runs
    std::thread thread_;      // last: runs the context once everything above exists
};

}  // namespace faults
