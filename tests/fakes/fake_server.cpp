/*
 * Implements the fake servers and the machinery the proxy shares with them. Listener owns the
 * io_context and its threads, accepts connections and spawns one session coroutine for each. A
 * FakeServer session does the TLS handshake if asked to, then loops in serve, which passes each
 * request to Book::handle and turns the Reply into bytes through responseOf. Book is the state
 * that sessions and the test's own thread share, guarded by its mutex and atomics. SilentServer
 * uses the same Listener but drains its sockets and keeps just a count.
 */
#include "fakes/fake_server.hpp"

#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>

#include "fakes/serve_internal.hpp"
#include "fakes/test_ca.hpp"

namespace fakes {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

Reply defaultReply(const RecordedRequest&) { return Reply::Text("ok"); }

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : Headers) {
        if (beast::iequals(key, name)) return value;
    }
    return {};
}

namespace {

Reply typed(const char* contentType, std::string body, unsigned status) {
    Reply reply;
    reply.Status = status;
    reply.Headers = {{"Content-Type", contentType}};
    reply.Body = std::move(body);
    return reply;
}

}  // namespace

Reply Reply::Text(std::string body, unsigned status) {
    return typed("text/plain; charset=utf-8", std::move(body), status);
}

Reply Reply::Json(std::string body, unsigned status) {
    return typed("application/json; charset=utf-8", std::move(body), status);
}

// The body stays empty; responseOf then sends "Content-Length: 0", so the client does not wait for
// more.
Reply Reply::Redirect(std::string location, unsigned status) {
    Reply reply;
    reply.Status = status;
    reply.Headers = {{"Location", std::move(location)}};
    return reply;
}

namespace detail {

// The acceptor is already bound by its member initialiser. accept() is spawned before the threads
// start, because run() returns at once when there is no work. A thread count of 0 is raised to 1.
Listener::Listener(unsigned threads, Session session) : session_(std::move(session)) {
    acceptor_.listen(4096);
    asio::co_spawn(context_, accept(), reportFailure);
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

// stop() makes run() return without waiting for pending reads or timers, but a handler already
// running is waited for by join(). Sessions still suspended are destroyed with context_, which
// closes their sockets.
Listener::~Listener() {
    context_.stop();
    for (auto& thread : threads_) thread.join();
}

asio::awaitable<void> Listener::accept() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(context_),
                                                            asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;  // EMFILE and the like: the client sees it and the test fails there
        socket.set_option(tcp::no_delay(true));
        // Fetched before the socket is moved from. Running the session on the socket's own strand
        // keeps its steps from overlapping, even with several threads.
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, session_(std::move(socket)), reportFailure);
    }
}

Book::Book(bool record, Handler handler) : record_(record) { setHandler(std::move(handler)); }

// An empty handler becomes defaultReply, so handle() can call the stored one without a test.
// Swapping a shared pointer lets requests in progress finish with the old handler.
void Book::setHandler(Handler handler) {
    auto shared = std::make_shared<const Handler>(handler ? std::move(handler) : defaultReply);
    std::lock_guard lock(mutex_);
    handler_ = std::move(shared);
}

Reply Book::handle(const HttpRequest& request, bool tls, std::uint64_t connection) {
    RecordedRequest record;
    record.Method = std::string(request.method_string());
    record.Target = std::string(request.target());
    record.Version = request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : request) {
        record.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.Body = request.body();
    record.Tls = tls;
    record.Connection = connection;

    // Only the pointer is copied under the lock. The handler runs outside it, so it may itself
    // call setHandler() or requests() without deadlock, and slow handlers do not block each other.
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    Reply reply = (*handler)(record);
    // Counting and recording come after the handler but before answer() sends anything. A client
    // that has its reply can therefore rely on the record being there, while a handler does not
    // see its own request in the list. If the handler throws, the request is neither counted nor
    // recorded.
    requestCount_.fetch_add(1);
    if (record_) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(record));
    }
    return reply;
}

std::vector<RecordedRequest> Book::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void reportFailure(std::exception_ptr failure) {
    // co_spawn calls this for sessions that end normally too, with a null pointer.
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake session failed: %s\n", e.what());
    }
}

http::response<http::string_body> responseOf(const Reply& reply, bool keepAlive) {
    http::response<http::string_body> response;
    response.version(11);
    response.result(reply.Status);
    bool hasLength = false;
    bool chunked = false;
    for (const auto& [name, value] : reply.Headers) {
        if (beast::iequals(name, "Content-Length")) hasLength = true;
        if (beast::iequals(name, "Transfer-Encoding")) {
            chunked = true;  // Beast writes the chunks and the header itself
            continue;
        }
        // insert, unlike set, keeps repeated names, so two Set-Cookie headers both go out.
        response.insert(name, value);
    }
    response.body() = reply.Body;
    if (chunked) {
        response.chunked(true);
    } else if (!hasLength) {
        // Fixed from the whole body here. CloseMidBody halves the body afterwards, so a 10-byte
        // body is announced as 10 and sent as 5.
        response.content_length(reply.Body.size());
    }
    response.keep_alive(keepAlive);
    return response;
}

}  // namespace detail

struct FakeServer::Impl {
    detail::Book Book;
    // Null means plain HTTP. Otherwise one context, with one certificate, serves all connections.
    std::shared_ptr<ssl::context> Tls;
    detail::Listener Listener;  // last: its sessions use the members above

    Impl(const ServerOptions& options, Handler handler)
        : Book(options.Record, std::move(handler)),
          Tls(options.Tls ? TestCa::Shared().ServerContext(options.Hosts) : nullptr),
          Listener(options.Threads, [this](tcp::socket socket) {
              return session(std::move(socket), Book.newConnection());
          }) {}

    asio::awaitable<void> session(tcp::socket socket, std::uint64_t connection) {
        beast::flat_buffer buffer;
        if (!Tls) {
            co_await detail::serve(socket, buffer, Book, false, connection);
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *Tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        // A failed handshake still counts in Connections(), as the number was taken on accept, but
        // leaves no request.
        if (ec) co_return;
        co_await detail::serve(stream, buffer, Book, true, connection);
    }
};

FakeServer::FakeServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))), port_(impl_->Listener.port()) {}

FakeServer::~FakeServer() = default;

std::string FakeServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeServer::Origin() const {
    return std::string(impl_->Tls ? "https://" : "http://") + HostPort();
}

void FakeServer::SetHandler(Handler handler) { impl_->Book.setHandler(std::move(handler)); }
std::vector<RecordedRequest> FakeServer::Requests() const { return impl_->Book.requests(); }
std::uint64_t FakeServer::Connections() const { return impl_->Book.connections(); }
std::uint64_t FakeServer::RequestCount() const { return impl_->Book.requestCount(); }

struct SilentServer::Impl {
    std::atomic<std::uint64_t> Accepted{0};
    // One thread is enough, since the sessions do nothing but wait for input.
    detail::Listener Listener{1, [this](tcp::socket socket) { return hold(std::move(socket)); }};

    // Takes in whatever comes, answers nothing, until the peer goes.
    asio::awaitable<void> hold(tcp::socket socket) {
        Accepted.fetch_add(1);
        co_await detail::drain(socket);
    }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()), port_(impl_->Listener.port()) {}
SilentServer::~SilentServer() = default;
std::uint64_t SilentServer::Connections() const { return impl_->Accepted.load(); }

}  // namespace fakes
