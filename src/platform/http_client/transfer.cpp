#include "platform/http_client/transfer.hpp"

#include <strings.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/text/trim.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;

BodyStream::BodyStream(asio::any_io_executor awaiter, BodySink sink, std::size_t bound)
    : Pieces(asio::make_strand(std::move(awaiter))), Sink(std::move(sink)), Bound(bound) {}

bool BodyStream::offer(const char* data, std::size_t n) {
    if (InHand.load() >= Bound) {
        // Paused is set before InHand is read again, and the sink reads Paused after lowering
        // InHand: either the sink sees Paused and resumes the transfer, or this sees the room it
        // made. (A resume of a transfer that did not pause after all is harmless.)
        Paused.store(true);
        if (InHand.load() >= Bound) return false;
    }
    InHand.fetch_add(n);
    asio::post(Pieces,
               [self = shared_from_this(), bytes = std::string(data, n)] { self->take(bytes); });
    return true;
}

void BodyStream::take(const std::string& bytes) {
    if (!Stopped.load()) {
        auto taken = Sink(bytes);
        if (!taken) {
            Refusal = taken.error();
            Stopped.store(true);
            Abort();
        }
    }
    const std::size_t left = InHand.fetch_sub(bytes.size()) - bytes.size();
    if (left < Bound && Paused.exchange(false)) Resume();
}

void deliver(Waiter waiter, Result<Response> result) {
    if (waiter.Body) {
        // After the pieces already posted, which the sink takes first; a refusal of the sink's is
        // the outcome, whatever the transfer's own (aborted, for one).
        auto body = std::move(waiter.Body);
        auto pieces = body->Pieces;
        asio::post(pieces, [body = std::move(body), waiter = std::move(waiter),
                            result = std::move(result)]() mutable {
            if (body->Refusal) result = *body->Refusal;
            deliver(std::move(waiter), std::move(result));
        });
        return;
    }
    if (waiter.Metrics != nullptr) {
        waiter.Metrics->Count(result, std::chrono::steady_clock::now() - waiter.Started);
    }
    auto executor = waiter.Work;
    asio::post(executor, [waiter = std::move(waiter), result = std::move(result)]() mutable {
        if (waiter.Slot.is_connected()) waiter.Slot.clear();
        std::move(waiter.Handler)(std::move(result));
    });
}

namespace {

// One response head's worth of header lines (all of them, with the status line); beyond it the
// transfer fails as TooLarge. libcurl bounds single lines; this bounds their number.
constexpr std::size_t MAX_HEADER_BYTES = 256u << 10;

// libcurl callbacks; all run on the worker thread, inside curl_multi_perform.

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > t.MaxBody - t.BodyBytes) {
        t.TooLarge = true;
        return 0;  // anything but n fails the transfer with CURLE_WRITE_ERROR
    }
    if (t.Body) {
        // Only a successful answer's body is the file asked for; an error page is dropped.
        long status = 0;
        curl_easy_getinfo(t.Easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300 && !t.Body->Stopped.load() && !t.Body->offer(data, n)) {
            return CURL_WRITEFUNC_PAUSE;  // curl offers the same bytes again once resumed
        }
        t.BodyBytes += n;
        return n;
    }
    t.BodyBytes += n;
    if (t.Discard) return n;
    if (t.Reply.Body.empty()) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(t.Easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0) {
            t.Reply.Body.reserve(std::min(static_cast<std::size_t>(length), t.MaxBody));
        }
    }
    t.Reply.Body.append(data, n);
    return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // Every response of the chain (redirects, 1xx) starts with its status line: keep the last.
    if (line.starts_with("HTTP/")) {
        t.Reply.Headers.clear();
        t.HeaderBytes = 0;
    }
    t.HeaderBytes += n;
    if (t.HeaderBytes > MAX_HEADER_BYTES) {
        t.TooLarge = true;
        return 0;
    }
    if (line.starts_with("HTTP/")) return n;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;  // the blank end line
    t.Reply.Headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(text::Trim(line.substr(colon + 1), " \t\r\n")));
    return n;
}

// libcurl has one connect time-out, over TCP, a proxy's CONNECT and TLS together, and no
// CONNECT_TIME until all of them are done. So the handshake is timed here: the SSL_CTX callback
// marks its start (it runs once per new TLS connection, just before the ClientHello), the
// pre-request callback its end, and the progress callback, which curl calls on every pass of
// the worker (HANDSHAKE_CHECK_MS apart at most while a handshake runs), aborts a transfer whose
// handshake has run past the bound.
CURLcode onTlsStart(CURL*, void*, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.TlsStarted) ++*t.Handshakes;
    t.TlsStarted = Clock::now();
    return CURLE_OK;
}

int onConnected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->handshakeOver();
    return CURL_PREREQFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.TlsStarted && Clock::now() - *t.TlsStarted > t.TlsBound) {
        t.TlsTimedOut = true;
        return 1;  // CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

// "scheme://host:port" with the scheme's default port filled in, or "" for a URL curl cannot
// parse (or could not allocate the parse of: the transfer then waits in the queue of "").
std::string originOf(const std::string& url) {
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    std::string key;
    for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
        key.append(text).append(part == CURLUPART_SCHEME ? "://"
                                : part == CURLUPART_HOST ? ":"
                                                         : "");
        curl_free(text);
    }
    return key;
}

// curl_slist_append returns the head: a new one for an empty list, else the same one; on
// failure (it copies the line, and that allocation failed) it leaves the list as it was.
bool appendHeader(CurlSlist& list, const char* line) {
    curl_slist* head = curl_slist_append(list.get(), line);
    if (head == nullptr) return false;
    if (!list) list.reset(head);
    return true;
}

// curl_easy_setopt fails for want of memory (a string option is copied) or when this libcurl
// refuses the option or its value.
Errc errorOfOption(CURLcode code) {
    return code == CURLE_OUT_OF_MEMORY ? Errc::Exhausted : Errc::Transport;
}

}  // namespace

Result<std::unique_ptr<Transfer>> Transfer::Make(const Request& request, const TransferSetup& setup,
                                                 int& handshakes, const DownloadOptions* download) {
    const ClientOptions& options = setup.Options;
    auto made = std::make_unique<Transfer>();
    Transfer& t = *made;
    t.Discard = request.DiscardBody && download == nullptr;
    t.MaxBody =
        download != nullptr ? static_cast<std::size_t>(download->MaxBytes) : options.MaxBodyBytes;
    t.Lifetime = download != nullptr ? download->Timeout : options.RequestTimeout;
    t.TlsBound = options.TlsHandshakeTimeout;
    t.Handshakes = &handshakes;
    t.Origin = originOf(request.Url);
    // Fails only when the handle cannot be allocated (or libcurl's global set-up, itself almost
    // all allocation, failed and fails again here).
    t.Easy.reset(curl_easy_init());
    if (!t.Easy) return Errc::Exhausted;

    bool hasAccept = false;
    for (const auto& header : request.Headers) {
        if (header.size() >= 7 && strncasecmp(header.c_str(), "Accept:", 7) == 0) {
            hasAccept = true;
        }
        if (!appendHeader(t.Headers, header.c_str())) return Errc::Exhausted;
    }
    // curl sends "Accept: */*" by default; an empty value removes it.
    if (!hasAccept && !appendHeader(t.Headers, "Accept:")) return Errc::Exhausted;

    CURL* h = t.Easy.get();
    CURLcode failed = CURLE_OK;  // the first option refused
    const auto set = [&](CURLoption option, auto value) {
        if (failed == CURLE_OK) failed = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_URL, request.Url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, options.MaxRedirects);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.ConnectTimeout.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.MaxBody));
    if (download != nullptr) {
        // A stall: less than a byte a second for that long. libcurl leaves a paused transfer out
        // of the check, so a sink that takes its time is no stall.
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME,
            static_cast<long>(std::max<long long>(
                1, std::chrono::ceil<std::chrono::seconds>(download->StallTimeout).count())));
        // Fewer, larger pieces for the sink: a bulk file is hundreds of megabytes.
        set(CURLOPT_BUFFERSIZE, 256L << 10);
    }
    set(CURLOPT_USERAGENT, options.UserAgent.c_str());
    set(CURLOPT_HTTPHEADER, t.Headers.get());
    // An HTTP/2 server gets new transfers as streams of the connection being opened, rather
    // than one more connection each while the first handshake is still running. Only over
    // TLS, where the handshake (bounded by TlsHandshakeTimeout) settles whether the server
    // multiplexes: plain http is HTTP/1.1 here, and curl would learn that only from a first
    // answer, so every later transfer to the origin would wait behind a stalled request for
    // up to the whole-request bound.
    if (t.Origin.starts_with("https://")) set(CURLOPT_PIPEWAIT, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's "200 Connection established"
    if (setup.CaFile) set(CURLOPT_CAINFO, setup.CaFile->c_str());
    if (setup.CaDir) set(CURLOPT_CAPATH, setup.CaDir->c_str());
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_SSL_CTX_FUNCTION, &onTlsStart);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
    set(CURLOPT_PREREQFUNCTION, &onConnected);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    if (failed != CURLE_OK) return errorOfOption(failed);
    return made;
}

Transfer& Transfer::Of(CURL* easy) {
    void* user = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
    return *static_cast<Transfer*>(user);
}

Transfer::~Transfer() {
    handshakeOver();
    if (Multi != nullptr) curl_multi_remove_handle(Multi, Easy.get());
}

void Transfer::handshakeOver() {
    if (!TlsStarted) return;
    TlsStarted.reset();
    --*Handshakes;
}

Result<void> Transfer::Attach(CURLM* multi, std::chrono::milliseconds left) {
    if (const CURLcode code =
            curl_easy_setopt(Easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        code != CURLE_OK) {
        return errorOfOption(code);
    }
    if (const CURLMcode code = curl_multi_add_handle(multi, Easy.get()); code != CURLM_OK) {
        return code == CURLM_OUT_OF_MEMORY ? Errc::Exhausted : Errc::Transport;
    }
    Multi = multi;
    return {};
}

Result<Response> Transfer::Outcome(CURLcode code) {
    // CURLE_OUT_OF_MEMORY stays Transport here: libcurl 7.88 also gives it for a response
    // header line beyond its own bound, which is the peer's doing, not a lack of memory.
    if (code != CURLE_OK) {
        if (TooLarge || code == CURLE_FILESIZE_EXCEEDED) return Errc::TooLarge;
        if (TlsTimedOut || code == CURLE_OPERATION_TIMEDOUT) return Errc::Timeout;
        return Errc::Transport;
    }
    long status = 0;
    curl_easy_getinfo(Easy.get(), CURLINFO_RESPONSE_CODE, &status);
    Reply.Status = status;
    return std::move(Reply);
}

void freeAndDeliver(std::unique_ptr<Transfer> transfer, Result<Response> result) {
    auto waiter = std::move(transfer->Awaiter);
    transfer.reset();
    deliver(std::move(waiter), std::move(result));
}

}  // namespace platform::http::detail
