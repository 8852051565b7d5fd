/*
 * Serves hand-written bytes over a loopback TCP socket from one background thread, so that both
 * the bytes and the way a connection ends are under direct control. The constructor binds a port
 * and starts the thread; accept() spawns a session per connection, which reads the request head,
 * records its target, then sends the healthy answer or hands over to misbehave(). The test's
 * thread and the peer's share the healthy flag, which is atomic, and the target list, guarded by
 * the mutex. Once the thread runs, listening is started through a handler posted to the context.
 */
#include "faults/raw_peer.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <random>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/awaitable.hpp"

namespace faults {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t HUGE_BODY = std::size_t{100} << 20;
constexpr std::size_t BLOCK = std::size_t{64} << 10;

// A fault of the peer's own making is a bug of the test: say so loudly.
void reportFailure(const std::exception_ptr& failure) {
    // A null pointer means that the coroutine ended normally.
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "raw peer failed: %s\n", e.what());
        std::abort();
    }
}

// 4 KiB that no HTTP parser takes for a status line: the first byte is never 'H'.
std::string garbage() {
    // The fixed seed makes the bytes the same in every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    std::string bytes(4096, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    bytes[0] = '\x01';
    return bytes;
}

// `block` repeated to BLOCK bytes, so that the huge bodies are made of whole copies of it.
std::string filled(const std::string& block) {
    std::string out;
    while (out.size() < BLOCK) out += block.empty() ? std::string("x") : block;
    // Cut to exactly 65536 bytes, so that 1600 blocks add up to the 100 MiB that Content-Length
    // announces.
    out.resize(BLOCK);
    return out;
}

}  // namespace

RawPeer::RawPeer(Fault fault, std::string healthyBody, std::string contentType)
    : fault_(fault), body_(std::move(healthyBody)), contentType_(std::move(contentType)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free one, so the number can be read only after the bind.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    port_ = acceptor_.local_endpoint().port();
    // Called before the thread exists, so it cannot race with the context. A refusing peer keeps
    // its port bound meanwhile, which lets Heal() open the same one.
    if (fault_ != Fault::Refuse) listen();
    thread_ = std::thread([this] {
        // Without the guard, run() would return at once for a refusing peer, which has no
        // operation pending, and Heal()'s handler would never run.
        auto guard = asio::make_work_guard(context_);
        context_.run();
    });
}

RawPeer::~RawPeer() {
    // Stopping first makes run() return even with sessions unfinished; the join would otherwise
    // wait for ever, as the guard keeps the context busy.
    context_.stop();
    thread_.join();
}

std::string RawPeer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawPeer::Heal() {
    healthy_ = true;
    // Returns once the port accepts, so that the next request is not refused by a race.
    std::promise<void> listening;
    // Capturing the local promise by reference works because this function waits until the handler
    // has set it. Calling Heal() on the context's own thread would block the very handler it waits
    // for.
    asio::post(context_, [this, &listening] {
        if (!listening_) listen();
        listening.set_value();
    });
    listening.get_future().wait();
}

std::vector<std::string> RawPeer::Targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::size_t RawPeer::RequestCount() const {
    std::lock_guard lock(mutex_);
    return targets_.size();
}

void RawPeer::listen() {
    acceptor_.listen(1024);
    listening_ = true;
    asio::co_spawn(context_, accept(), reportFailure);
}

asio::awaitable<void> RawPeer::accept() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(platform::AS_TUPLE);
        if (ec == asio::error::operation_aborted) co_return;
        // Another accept error costs that one connection, and the peer goes on accepting.
        if (ec) continue;
        asio::co_spawn(context_, session(std::move(socket)), reportFailure);
    }
}

asio::awaitable<void> RawPeer::session(tcp::socket socket) {
    std::string head;
    // Reads at most 1 MiB in search of the blank line; a longer head or an early close ends the
    // session with no target recorded.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 1 << 20),
                                                   "\r\n\r\n", platform::AS_TUPLE);
    if (ec) co_return;
    const std::string_view line(head.data(), head.find("\r\n"));
    // In "GET /cards?q=x HTTP/1.1" the target starts at 4 and runs to the next space, giving
    // "/cards?q=x".
    const auto from = line.find(' ') + 1;
    {
        // Recorded before any answer, so a client that has its reply is already counted. The
        // lock's scope ends before the next co_await, so it is not held across a suspension.
        std::lock_guard lock(mutex_);
        targets_.emplace_back(line.substr(from, line.find(' ', from) - from));
    }
    if (!healthy_) {
        co_await misbehave(socket);
        co_return;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType_ +
                               "\r\nContent-Length: " + std::to_string(body_.size()) +
                               "\r\nConnection: close\r\n\r\n" + body_;
    co_await asio::async_write(socket, asio::buffer(answer), platform::AS_TUPLE);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> RawPeer::misbehave(tcp::socket& socket) {
    boost::system::error_code ignored;
    switch (fault_) {
        case Fault::Refuse:  // only after Heal, which makes it healthy
            co_return;
        case Fault::Garbage: {
            const std::string bytes = garbage();
            co_await asio::async_write(socket, asio::buffer(bytes), platform::AS_TUPLE);
            co_return;
        }
        case Fault::ResetMidBody: {
            // Twice the real length is announced: with a body of 500 bytes the client is told 1000
            // and gets 500 before the reset.
            const std::string part = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType_ +
                                     "\r\nContent-Length: " + std::to_string(2 * body_.size()) +
                                     "\r\n\r\n" + body_;
            co_await asio::async_write(socket, asio::buffer(part), platform::AS_TUPLE);
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);  // with a zero linger: RST, not FIN
            co_return;
        }
        case Fault::HugeLength:
        case Fault::HugeChunked:
            break;
    }
    const bool chunked = fault_ == Fault::HugeChunked;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType_ + "\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(HUGE_BODY) + "\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), platform::AS_TUPLE);
        ec) {
        co_return;
    }
    const std::string block = filled(body_);
    const std::string chunkHead = [] {
        char text[32];
        // The chunk size is written in hexadecimal, as chunked coding requires: 65536 becomes
        // "10000".
        std::snprintf(text, sizeof text, "%zx\r\n", BLOCK);
        return std::string(text);
    }();
    // Until the whole body is out or the peer has gone, which a bounded client does early.
    for (std::size_t sent = 0; sent < HUGE_BODY; sent += BLOCK) {
        if (chunked) {
            // The block goes out between its size line and the closing CRLF without being copied;
            // the explicit 2 leaves out the literal's terminating zero.
            const std::array<asio::const_buffer, 3> chunk{
                asio::buffer(chunkHead), asio::buffer(block), asio::buffer("\r\n", 2)};
            if (auto [ec, n] = co_await asio::async_write(socket, chunk, platform::AS_TUPLE); ec)
                co_return;
        } else {
            if (auto [ec, n] =
                    co_await asio::async_write(socket, asio::buffer(block), platform::AS_TUPLE);
                ec) {
                co_return;
            }
        }
    }
    // A zero-sized chunk marks the end of a chunked body; with Content-Length the byte count has
    // already done so.
    if (chunked)
        co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), platform::AS_TUPLE);
}

}  // namespace faults
