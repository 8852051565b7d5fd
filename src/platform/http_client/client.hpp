#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"

namespace platform::http {

// Once per process, before any other thread exists (main's first lines): libcurl's global state,
// and SIGPIPE ignored, since every transfer sets CURLOPT_NOSIGNAL and so libcurl no longer masks
// it around writes to a peer that has gone. Idempotent; the Client calls it too, for tests.
void GlobalInit();

// What came back for a GET, after redirects: the last response's status, headers and body.
struct Response {
    long Status = 0;
    std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order, names as sent
    std::string Body;  // empty when the request discarded it

    // The value of the first header of that name (ASCII case-insensitive), or "" when absent.
    std::string Header(std::string_view name) const;
};

class RequestMetrics;

struct Request {
    std::string Url{};
    std::vector<std::string> Headers{};  // extra "Name: value" lines, sent as given
    // Read the body to its end and drop it: the answer is not wanted, yet reading it keeps
    // the connection reusable.
    bool DiscardBody = false;
    // Where the request's result and latency are counted; null: nowhere. It outlives the client.
    const RequestMetrics* Metrics = nullptr;
};

// The counts of the requests to one outside service: cardbot_outside_requests_total{service,
// result} by how each ended (the response's status class "2xx" ... "5xx", or "timeout",
// "transport", "too_large", "exhausted", "cancelled") and the histogram
// cardbot_outside_request_seconds{service} of the time from Get to the outcome (waiting for a
// connection slot included). One per service, made before serving (a static of the module that
// talks to the service), handed to each of its requests; counting takes no lock.
class RequestMetrics {
public:
    explicit RequestMetrics(std::string_view service);
    RequestMetrics(const RequestMetrics&) = delete;
    RequestMetrics& operator=(const RequestMetrics&) = delete;
    ~RequestMetrics();

    void Count(const Result<Response>& outcome,
               std::chrono::steady_clock::duration took) const noexcept;

private:
    struct Series;
    std::unique_ptr<Series> series_;
};

// Where a download's body goes, piece by piece and in order: called on the executor of the
// coroutine that awaits the download (one call at a time, never on the client's own thread), so
// that it may take its time (inflate, parse, write a file) without holding up other transfers. An
// error ends the transfer, and the download gives that error.
using BodySink = std::function<Result<void>(std::string_view bytes)>;

// The bounds of one download, apart from the client's bounds on a GET: a bulk file is far larger
// and slower than an answer.
struct DownloadOptions {
    std::uint64_t MaxBytes = 16ull << 30;  // of the body as sent; beyond it the download fails
    std::chrono::milliseconds Timeout{std::chrono::hours(2)};  // the whole transfer
    // No byte for this long (while the sink keeps up) fails the download as a time-out.
    std::chrono::milliseconds StallTimeout{60'000};
    // Bytes handed to the sink and not yet taken by it; beyond, the transfer pauses (the server
    // is read no further) until the sink has caught up.
    std::size_t BufferBytes = 8u << 20;
};

// "cardbot/<version>", the User-Agent the bot's requests carry.
std::string DefaultUserAgent();

// The bounds of every transfer; the defaults are the ones the bot runs with, and the only place
// where the bot's HTTP time-outs are decided.
struct ClientOptions {
    std::string UserAgent = DefaultUserAgent();  // sent on every request
    // TCP connect, through a proxy's CONNECT and the TLS handshake: libcurl's one connect bound.
    std::chrono::milliseconds ConnectTimeout{30'000};
    // From the start of a TLS handshake to its end; checked by the client, to ~0.1 s.
    std::chrono::milliseconds TlsHandshakeTimeout{10'000};
    // A whole transfer with its redirects, from when Get hands it to the client (time spent
    // waiting for a connection slot counts; time in a rate limiter before Get does not). Long
    // enough for a slow store page, short enough that a server which accepts and stalls frees the
    // task.
    std::chrono::milliseconds RequestTimeout{40'000};
    std::size_t MaxBodyBytes = 16u << 20;  // beyond it the request fails (TooLarge)
    long MaxRedirects = 9;                 // a tenth fails the request
    // Further transfers to the same origin (scheme, host and port) wait, in order, in the client.
    long MaxConnectionsPerHost = 64;
};

// The one HTTP client of the process: one curl multi handle serving every transfer, driven by one
// thread of its own. Safe for concurrent use from coroutines on any executor; a Get resumes on the
// awaiting coroutine's executor and never blocks a thread. Connections are kept alive and shared
// by all transfers (HTTP/2 multiplexed where the server offers it). Proxies come from the
// environment as libcurl reads it (http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY,
// no_proxy, NO_PROXY; never HTTP_PROXY); https through a proxy goes through CONNECT. Trusted CAs:
// SSL_CERT_FILE and SSL_CERT_DIR when set (each replaces its part of the system store, as in
// OpenSSL), else the system store. Only http and https URLs, and redirects, are followed.
// No headers of its own beyond Host and User-Agent (curl's "Accept: */*" is not sent).
class Client {
public:
    explicit Client(ClientOptions options = {});
    // Ends transfers still running; their awaiters get Errc::Transport. Gets must not be started
    // while or after it runs.
    ~Client();
    // Ends transfers still running now, as the destructor does, for an owner that must hand
    // their completions to their executors while those still exist (loops that have stopped,
    // before they are destroyed); a Get after it fails with Errc::Transport. Not from the
    // executor of a transfer it ends.
    void Close();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The response of any status, or Transport, Timeout or TooLarge, or Exhausted when libcurl
    // could not allocate what the transfer needs. Honours cancellation of the awaiting operation
    // (e.g. `Get(...) || timer.async_wait()`): the transfer is dropped and the result is
    // asio::error::operation_aborted.
    boost::asio::awaitable<Result<Response>> Get(Request request);

    // A GET whose body is not held but handed to `sink` as it arrives (Request::DiscardBody is not
    // looked at), with the bounds of `options` instead of the client's body and whole-request
    // bounds. Only a body of a 2xx status goes to the sink; another's is read and dropped. The
    // response (status and headers; Body empty) once the sink has taken the last piece, or the
    // sink's error, or the errors of Get, Timeout also for a stall. Bytes come as the server sends
    // them: a Content-Encoding is not undone.
    boost::asio::awaitable<Result<Response>> Download(Request request, BodySink sink,
                                                      DownloadOptions options = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
