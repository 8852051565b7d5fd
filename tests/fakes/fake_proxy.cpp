/*
 * Runs a forward proxy for tests. Listener hands each accepted socket to Impl::session, which
 * reads one request and branches on it. Anything but CONNECT is answered from Book, and the
 * connection then stays in the shared serve loop. A CONNECT is recorded, then either terminated as
 * TLS and served here or relayed by tunnel to the real target. Sessions may run on several
 * threads, so Connects and Contexts are reached under Impl::Mutex, while Book does its own
 * locking.
 */
#include "fakes/fake_proxy.hpp"

#include <map>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "fakes/serve_internal.hpp"
#include "fakes/test_ca.hpp"

namespace fakes {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

// "host:port" or "[v6]:port" into its two halves.
std::pair<std::string, std::string> splitAuthority(std::string_view authority) {
    // The last colon separates the halves, so "[::1]:8443" gives "::1" and "8443"; the brackets go
    // because the resolver wants a bare address. Without a colon the port is 443.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return {std::string(authority), "443"};
    std::string_view host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return {std::string(host), std::string(authority.substr(colon + 1))};
}

// Copies one direction until a read or a write fails; end of stream counts as a failed read. Each
// chunk is written in full before the next read, so a slow receiver holds the sender back.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char data[16 << 10];
    for (;;) {
        auto [readError, n] =
            co_await from.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        if (readError) co_return;
        auto [writeError, written] = co_await asio::async_write(
            to, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
        if (writeError) co_return;
    }
}

constexpr std::string_view ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";

}  // namespace

struct FakeProxy::Impl {
    const bool TerminateTls;
    detail::Book Book;
    mutable std::mutex Mutex;
    std::vector<std::string> Connects;
    std::map<std::string, std::shared_ptr<ssl::context>> Contexts;  // by host name, made on demand
    detail::Listener Listener;  // last: its sessions use the members above

    Impl(const ProxyOptions& options, Handler handler)
        : TerminateTls(options.TerminateTls),
          Book(options.Record, std::move(handler)),
          Listener(options.Threads, [this](tcp::socket socket) {
              // The number is taken as the lambda is called, before the coroutine body runs, so
              // numbers follow accept order.
              return session(std::move(socket), Book.newConnection());
          }) {}

    // The lock is held while the certificate is made, so two sessions for one host share one
    // context. If making it throws, the null entry stays and the next call tries again.
    std::shared_ptr<ssl::context> contextFor(const std::string& host) {
        std::lock_guard lock(Mutex);
        auto& context = Contexts[host];
        if (!context) context = TestCa::Shared().ServerContext({host});
        return context;
    }

    asio::awaitable<void> session(tcp::socket socket, std::uint64_t connection) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(16u << 20);
        auto [ec, n] =
            co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto& request = parser.get();
        if (request.method() != http::verb::connect) {
            // An absolute-form request; keep-alive requests after it go the same way.
            if (co_await detail::answer(socket, request, Book, false, connection)) {
                // The buffer may already hold the start of the next request, so it is passed on,
                // not replaced.
                co_await detail::serve(socket, buffer, Book, false, connection);
            }
            co_return;
        }

        // Recorded before any connecting, so a target that turns out to be unreachable is listed
        // too.
        const std::string target(request.target());
        {
            std::lock_guard lock(Mutex);
            Connects.push_back(target);
        }
        const auto [host, port] = splitAuthority(target);
        if (TerminateTls) {
            // Goes out on the bare socket, before the stream takes it over: the client waits for
            // this plain answer before it starts TLS.
            co_await asio::async_write(socket, asio::buffer(ESTABLISHED),
                                       asio::as_tuple(asio::use_awaitable));
            ssl::stream<tcp::socket> stream(std::move(socket), *contextFor(host));
            auto [handshakeError] = co_await stream.async_handshake(
                ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (handshakeError) co_return;
            beast::flat_buffer inner;
            co_await detail::serve(stream, inner, Book, true, connection);
            co_return;
        }
        co_await tunnel(std::move(socket), buffer, host, port);
    }

    // Connects first and answers after, so an unreachable target gets a 502 instead of the 200.
    // The reference to early stays valid because session, which owns the buffer, awaits this call.
    asio::awaitable<void> tunnel(tcp::socket client, beast::flat_buffer& early, std::string host,
                                 std::string port) {
        // This is the session's strand. With upstream on it as well, the two pumps never run at
        // the same moment on different threads.
        const auto executor = co_await asio::this_coro::executor;
        tcp::resolver resolver(executor);
        auto [resolveError, endpoints] =
            co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
        tcp::socket upstream(executor);
        if (!resolveError) {
            auto [connectError, endpoint] = co_await asio::async_connect(
                upstream, endpoints, asio::as_tuple(asio::use_awaitable));
            resolveError = connectError;
        }
        if (resolveError) {
            constexpr std::string_view failed =
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(failed),
                                       asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        upstream.set_option(tcp::no_delay(true));
        co_await asio::async_write(client, asio::buffer(ESTABLISHED),
                                   asio::as_tuple(asio::use_awaitable));
        // Bytes that were read together with the CONNECT head must reach the target before
        // anything pump reads, or the stream would be out of order.
        if (early.size() > 0) {
            co_await asio::async_write(upstream, early.data(), asio::as_tuple(asio::use_awaitable));
        }
        // Either side's end ends the tunnel; the other direction is cancelled.
        co_await (pump(client, upstream) || pump(upstream, client));
    }
};

// impl_ is declared before port_, so the listener is bound by the time its port is read.
FakeProxy::FakeProxy(ProxyOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))), port_(impl_->Listener.port()) {}

FakeProxy::~FakeProxy() = default;

std::string FakeProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
void FakeProxy::SetHandler(Handler handler) { impl_->Book.setHandler(std::move(handler)); }

std::vector<std::string> FakeProxy::Connects() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->Connects;
}

std::vector<RecordedRequest> FakeProxy::Requests() const { return impl_->Book.requests(); }
std::uint64_t FakeProxy::Connections() const { return impl_->Book.connections(); }

}  // namespace fakes
