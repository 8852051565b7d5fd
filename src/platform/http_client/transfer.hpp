#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "platform/any_handler.hpp"
#include "platform/errors.hpp"
#include "platform/http_client/client.hpp"
#include "platform/http_client/curl_handles.hpp"

// One GET as libcurl runs it: the easy handle's set-up, the callbacks that fill in the response,
// and the bound on the TLS handshake. Internal to the client: the worker in client.cpp queues and
// drives these; no module sees them.
namespace platform::http::detail {

using Clock = std::chrono::steady_clock;

// While a TLS handshake of ours runs, the worker wakes this often so that the progress callback
// can check the handshake's bound: the TLS time-out is kept to within about this much.
inline constexpr int HANDSHAKE_CHECK_MS = 100;

using Completion = AnyHandler<void(Result<Response>)>;

// A download's body on its way from the worker, which reads it, to the sink, which runs on the
// awaiter's executor: each piece is posted there, in order, through one strand, and so is the
// outcome after the last piece. The worker pauses the transfer while the sink holds Bound bytes
// or more that it has not taken; the sink's side asks for the transfer to resume once it is
// below. Shared by the transfer and the posted pieces.
struct BodyStream : std::enable_shared_from_this<BodyStream> {
    BodyStream(boost::asio::any_io_executor awaiter, BodySink sink, std::size_t bound);

    // On the worker: hands the bytes over, or gives false when the sink holds too much already
    // (the transfer is then to pause, and the bytes are offered again once it resumes).
    bool offer(const char* data, std::size_t n);

    boost::asio::strand<boost::asio::any_io_executor> Pieces;
    BodySink Sink;
    const std::size_t Bound;
    std::atomic<std::size_t> InHand{0};  // posted and not yet taken by the sink
    std::atomic<bool> Paused{false};     // the worker paused the transfer for want of room
    std::atomic<bool> Stopped{false};    // the sink refused a piece: it gets no more
    // The sink's refusal, which becomes the download's outcome. Written and read on Pieces.
    std::optional<boost::system::error_code> Refusal;
    // Set by the client once the transfer has its id; called on the sink's side.
    std::function<void()> Resume;  // the worker resumes the paused transfer
    std::function<void()> Abort;   // the worker ends the transfer

private:
    void take(const std::string& bytes);
};

// Who gets a transfer's outcome, and where.
struct Waiter {
    Completion Handler;
    // The handler's executor with outstanding work tracked, so that its io_context::run() does
    // not return while the transfer is in flight.
    boost::asio::any_io_executor Work;
    boost::asio::cancellation_slot Slot;      // the awaiter's; ours to clear once the outcome is in
    const RequestMetrics* Metrics = nullptr;  // the request's
    std::chrono::steady_clock::time_point Started;  // when Get took the request
    // A download's: the outcome goes through its strand, after the last piece of the body.
    std::shared_ptr<BodyStream> Body;
};

// Counts the outcome, then posts it to the awaiter's executor; the awaiter resumes there, never
// on the worker.
void deliver(Waiter waiter, Result<Response> result);

// What one client sets all its transfers up with. The client's; it outlives them.
struct TransferSetup {
    ClientOptions Options;
    std::optional<std::string> CaFile;  // SSL_CERT_FILE, when set and not empty
    std::optional<std::string> CaDir;   // SSL_CERT_DIR, likewise
};

// One GET and everything libcurl reads or writes for it. Made on the caller's thread, then owned
// by the worker from the moment it is queued until it is delivered; the callbacks run on the
// worker, inside curl_multi_perform.
struct Transfer {
    // The transfer of `request`, its easy handle set up. Exhausted when libcurl could not
    // allocate the handle or its header list; Transport when it refuses an option.
    // `handshakes` is the worker's count of TLS handshakes in progress: only the worker's
    // callbacks change it, and it outlives the transfer.
    // `download`: the bounds of a download, whose Body the caller then sets; null for a GET.
    static Result<std::unique_ptr<Transfer>> Make(const Request& request,
                                                  const TransferSetup& setup, int& handshakes,
                                                  const DownloadOptions* download = nullptr);

    // The transfer whose easy handle this is (CURLOPT_PRIVATE).
    static Transfer& Of(CURL* easy);

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();  // takes the easy handle off the multi handle, then frees it

    // Hands the easy handle to `multi` with `left` as its whole-transfer bound. On failure the
    // transfer is not running: Exhausted for want of memory, else Transport.
    Result<void> Attach(CURLM* multi, std::chrono::milliseconds left);
    bool Running() const { return Multi != nullptr; }

    // What a transfer that curl has finished with `code` yields: the response (the last one of
    // the chain, its body moved out) or the error it maps onto.
    Result<Response> Outcome(CURLcode code);

    // Set by the worker.
    std::uint64_t Id = 0;
    Waiter Awaiter;
    Clock::time_point Deadline;  // of the whole request, from when Get handed it over

    // From the request: "scheme://host:port" of its URL with the scheme's default port filled
    // in, the key of the per-origin queue it waits in; "" for a URL curl cannot parse (curl
    // fails such a transfer at once, whatever queue it waited in).
    std::string Origin;
    bool Discard = false;
    std::size_t MaxBody = 0;
    // The whole-request bound from when Get (or Download) handed the request over.
    std::chrono::milliseconds Lifetime{0};
    std::shared_ptr<BodyStream> Body;  // a download's; null for a GET
    std::chrono::milliseconds TlsBound{0};
    int* Handshakes = nullptr;  // the worker's count; it outlives us

    // Filled in by the callbacks.
    Response Reply;
    std::size_t BodyBytes = 0;
    std::size_t HeaderBytes = 0;
    bool TooLarge = false;
    bool TlsTimedOut = false;
    std::optional<Clock::time_point> TlsStarted;  // while a handshake of ours runs

    CurlSlist Headers;
    CurlEasy Easy;           // declared after Headers: the handle points at the list
    CURLM* Multi = nullptr;  // set while the easy handle is added: the transfer is running

    void handshakeOver();
};

// Frees the transfer (off the multi handle first, with its easy handle and header list), then
// delivers `result` to its awaiter. Knows nothing of the worker's queues: that is retire's part.
void freeAndDeliver(std::unique_ptr<Transfer> transfer, Result<Response> result);

}  // namespace platform::http::detail
