#pragma once

// What the fake server and the fake proxy share: the programmed handler with its records, and the
// HTTP/1.1 answer loop over any stream (a socket, TLS over a socket, TLS inside a CONNECT tunnel).

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "fakes/fake_server.hpp"

namespace fakes::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using HttpRequest = http::request<http::string_body>;
using tcp = asio::ip::tcp;

// Accepts on 127.0.0.1, on a port of the kernel's choosing, and runs `session` for every
// connection on a strand of its own, on `threads` threads. A fake declares it after everything its
// sessions use: destroying it stops the threads and ends every session first.
class Listener {
public:
    using Session = std::function<asio::awaitable<void>(tcp::socket)>;
    Listener(unsigned threads, Session session);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    asio::awaitable<void> accept();

    Session session_;
    asio::io_context context_;
    tcp::acceptor acceptor_{context_, {asio::ip::address_v4::loopback(), 0}};
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::vector<std::thread> threads_;
};

// The handler of one fake and what it saw. Sessions on any thread share it.
class Book {
public:
    Book(bool record, Handler handler);

    void setHandler(Handler handler);
    std::uint64_t newConnection() { return connections_.fetch_add(1) + 1; }

    // Runs the handler on a copy of the request and keeps the record (unless recording is off).
    Reply handle(const HttpRequest& request, bool tls, std::uint64_t connection);

    std::vector<RecordedRequest> requests() const;
    std::uint64_t connections() const { return connections_.load(); }
    std::uint64_t requestCount() const { return requestCount_.load(); }

private:
    const bool record_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Handler> handler_;
    std::vector<RecordedRequest> requests_;
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> requestCount_{0};
};

// For co_spawn: a fake's session that throws is a bug in the fake; say so and go on.
void reportFailure(std::exception_ptr failure);

// The response for `reply`, with a Content-Length of its whole body unless it sets the length
// or the chunking itself.
http::response<http::string_body> responseOf(const Reply& reply, bool keepAlive);

// Reads and drops whatever comes until the peer goes (or the stream fails): a peer that holds
// the connection without a word, yet notices when the other end leaves.
template <class Stream>
asio::awaitable<void> drain(Stream& stream) {
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// Answers one request; false when the connection is to end.
template <class Stream>
asio::awaitable<bool> answer(Stream& stream, const HttpRequest& request, Book& book, bool tls,
                             std::uint64_t connection) {
    const bool keepAlive = request.keep_alive();
    const Reply reply = book.handle(request, tls, connection);
    if (reply.Delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.Delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    switch (reply.Action) {
        case Reply::Mode::Close:
            co_return false;
        case Reply::Mode::NeverAnswer:
            co_await drain(stream);
            co_return false;
        case Reply::Mode::CloseMidBody: {
            // The head promises the whole body; half of it follows, then the connection ends.
            auto response = responseOf(reply, false);
            response.body().resize(reply.Body.size() / 2);
            co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
            co_return false;
        }
        case Reply::Mode::Answer:
            break;
    }
    auto response = responseOf(reply, keepAlive);
    auto [ec, n] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_return !ec && keepAlive;
}

// Serves requests until the peer goes or a reply ends the connection. `buffer` may already hold
// bytes read from the stream.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, beast::flat_buffer& buffer, Book& book, bool tls,
                            std::uint64_t connection) {
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        parser.header_limit(16u << 20);  // a long message text travels in the request line
        auto [ec, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const bool more = co_await answer(stream, parser.get(), book, tls, connection);
        if (!more) co_return;
    }
}

}  // namespace fakes::detail
