#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

// One request as it reached a fake, for assertions.
struct RecordedRequest {
    std::string Method;   // "GET"
    std::string Target;   // as sent: "/cards/xyz/12A", or "http://host/path" through a proxy
    std::string Version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> Headers;  // in order, names as sent
    std::string Body;
    bool Tls = false;
    std::uint64_t Connection = 0;  // the fake's connections, numbered from 1 in accept order

    std::string RequestLine() const { return Method + ' ' + Target + ' ' + Version; }
    // The first header of that name (ASCII case-insensitive), or "" when absent.
    std::string Header(std::string_view name) const;
};

// What a fake does with one request.
struct Reply {
    enum class Mode {
        Answer,        // status, headers, body; kept alive when the client asks for it
        NeverAnswer,   // read the request, then hold the connection silent until the peer goes
        CloseMidBody,  // announce Content-Length of the whole body, send half of it, close
        Close,         // close the connection without a byte of answer
    };

    unsigned Status = 200;
    // Sent in order. Content-Length is added unless given here; "Transfer-Encoding: chunked"
    // sends the body as one chunk with no length at all.
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::chrono::milliseconds Delay{0};  // before anything is sent
    Mode Action = Mode::Answer;

    static Reply Text(std::string body, unsigned status = 200);
    static Reply Json(std::string body, unsigned status = 200);
    static Reply Redirect(std::string location, unsigned status = 302);

    // This reply, sent (or not) as `action` says: `Reply::Json(body).WithAction(Mode::Close)`.
    Reply WithAction(Mode action) const {
        Reply reply = *this;
        reply.Action = action;
        return reply;
    }
};

// Called on the fake's threads, possibly on several at once when it runs more than one.
using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
    bool Tls = false;
    // Names on the TLS certificate; the client connects to 127.0.0.1 by default.
    std::vector<std::string> Hosts{"127.0.0.1", "localhost"};
    unsigned Threads = 1;
    bool Record = true;  // off for load runs: then only the counters are kept
};

// An HTTP/1.1 server on 127.0.0.1, on a port of the kernel's choosing, plain or over TLS with a
// leaf of the shared TestCa; it answers with the programmed handler and records what it got.
class FakeServer {
public:
    explicit FakeServer(ServerOptions options = {}, Handler handler = nullptr);
    ~FakeServer();  // closes every connection, silent ones included
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // "127.0.0.1:PORT": the authority of Origin(), and the Host header a client sends to it.
    std::string HostPort() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing "/".
    std::string Origin() const;

    // Replaces the handler for requests that arrive from now on. The default answers 200 "ok".
    void SetHandler(Handler handler);

    std::vector<RecordedRequest> Requests() const;
    std::uint64_t Connections() const;  // accepted so far
    std::uint64_t RequestCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// Accepts TCP connections on 127.0.0.1 and never writes a byte (what comes is read and dropped):
// a peer that stalls a TLS handshake or a request forever.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::uint64_t Connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace fakes
