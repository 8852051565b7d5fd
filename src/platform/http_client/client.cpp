#include "platform/http_client/client.hpp"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/any_handler.hpp"
#include "platform/http_client/curl_handles.hpp"
#include "platform/sigpipe.hpp"
#include "platform/text/lower.hpp"
#include "platform/text/trim.hpp"

namespace platform::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        IgnoreSigpipe();
        // Failure here leaves every later curl_easy_init to fail, and so every Get to report
        // Transport: the bot then answers nothing, which is all it could do without TLS anyway.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

std::string Response::Header(std::string_view name) const {
    for (const auto& [key, value] : Headers) {
        if (text::EqualsIgnoringAsciiCase(key, name)) return value;
    }
    return {};
}

namespace {

// One response head's worth of header lines (all of them, with the status line); beyond it the
// transfer fails as TooLarge. libcurl bounds single lines; this bounds their number.
constexpr std::size_t MAX_HEADER_BYTES = 256u << 10;

// While a TLS handshake runs, the worker wakes this often to let the progress callback check its
// bound, so the TLS time-out is kept to within about this much.
constexpr int HANDSHAKE_CHECK_MS = 100;
// Otherwise curl's own timers and the wake-up of a new request are all that end a wait.
constexpr int IDLE_POLL_MS = 60'000;

using Completion = AnyHandler<void(Result<Response>)>;

// Who gets a transfer's outcome, and where.
struct Waiter {
    Completion Handler;
    // The handler's executor with outstanding work tracked, so that its io_context::run() does
    // not return while the transfer is in flight.
    asio::any_io_executor Work;
    asio::cancellation_slot Slot;  // the awaiter's; ours to clear once the outcome is delivered
};

// Posts the outcome to the awaiter's executor; the awaiter resumes there, never on the worker.
void deliver(Waiter waiter, Result<Response> result) {
    auto executor = waiter.Work;
    asio::post(executor, [waiter = std::move(waiter), result = std::move(result)]() mutable {
        if (waiter.Slot.is_connected()) waiter.Slot.clear();
        std::move(waiter.Handler)(std::move(result));
    });
}

// One GET and everything libcurl reads or writes for it. Built on the caller's thread, then owned
// by the worker from the moment it is queued until it is delivered.
struct Transfer {
    std::uint64_t Id = 0;
    Waiter Awaiter;
    std::string Host;            // "scheme://host:port" of the URL: the line it waits in
    Clock::time_point Deadline;  // of the whole request, from when Get handed it over
    bool Discard = false;
    std::size_t MaxBody = 0;
    std::chrono::milliseconds TlsBound{0};
    int* Handshakes = nullptr;  // the worker's count of handshakes in progress; it outlives us

    Response Reply;
    std::size_t BodyBytes = 0;
    std::size_t HeaderBytes = 0;
    bool TooLarge = false;
    bool TlsTimedOut = false;
    std::optional<Clock::time_point> TlsStarted;  // while a handshake of ours runs

    CurlSlist Headers;
    CurlEasy Easy;           // declared after Headers: the handle points at the list
    CURLM* Multi = nullptr;  // set while the easy handle is added: the transfer is running

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        handshakeOver();
        if (Multi != nullptr) curl_multi_remove_handle(Multi, Easy.get());
    }

    void handshakeOver() {
        if (!TlsStarted) return;
        TlsStarted.reset();
        --*Handshakes;
    }
};

// libcurl callbacks; all run on the worker thread, inside curl_multi_perform.

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > t.MaxBody - t.BodyBytes) {
        t.TooLarge = true;
        return 0;  // anything but n fails the transfer with CURLE_WRITE_ERROR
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
// the worker, aborts a transfer whose handshake has run past the bound.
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

Errc errorOf(CURLcode code, const Transfer& t) {
    if (t.TooLarge || code == CURLE_FILESIZE_EXCEEDED) return Errc::TooLarge;
    if (t.TlsTimedOut || code == CURLE_OPERATION_TIMEDOUT) return Errc::Timeout;
    return Errc::Transport;
}

// "scheme://host:port" with the scheme's default port filled in, or "" for a URL curl cannot
// parse (it fails such a transfer at once, whatever line it waited in).
std::string hostOf(const std::string& url) {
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

// The trust store, as OpenSSL's own clients take it: each variable, when set and not empty,
// replaces its part of the system default.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// What the awaiting side and the worker share: the queue of new transfers and of cancellations.
// Cancellation handlers hold it by shared_ptr, so one that fires while or after the client is
// destroyed finds `Closed` instead of a dangling worker.
struct Shared {
    std::mutex Mutex;
    bool Closed = false;
    std::vector<std::unique_ptr<Transfer>> Incoming;
    std::vector<std::uint64_t> Cancels;
    CURLM* Multi = nullptr;  // owned by Impl; only woken while !Closed, and it is closed first

    // The worker drains whole queues, so it is woken only when a queue stops being empty
    // (a wake-up before its poll makes the poll return at once).
    bool push(std::unique_ptr<Transfer>& transfer) {
        std::lock_guard lock(Mutex);
        if (Closed) return false;
        const bool wake = Incoming.empty();
        Incoming.push_back(std::move(transfer));
        if (wake) curl_multi_wakeup(Multi);
        return true;
    }

    void cancel(std::uint64_t id) {
        std::lock_guard lock(Mutex);
        if (Closed) return;
        const bool wake = Cancels.empty();
        Cancels.push_back(id);
        if (wake) curl_multi_wakeup(Multi);
    }
};

}  // namespace

struct Client::Impl {
    ClientOptions Options;
    std::optional<std::string> CaFile = environment("SSL_CERT_FILE");
    std::optional<std::string> CaDir = environment("SSL_CERT_DIR");
    CurlMulti Multi;
    std::shared_ptr<Shared> Queue = std::make_shared<Shared>();
    std::atomic<std::uint64_t> NextId{1};

    // Touched by the worker thread alone.
    //
    // Each host's transfers beyond MaxConnectionsPerHost wait here, not in curl: libcurl 7.88
    // scans its whole queue of pending transfers on every curl_multi_remove_handle, so thousands
    // queued there cost O(n) per completion. Here a waiting transfer costs its place in a deque,
    // and curl only ever holds as many transfers per host as it may open connections for.
    struct Line {
        long Running = 0;
        std::deque<std::uint64_t> Waiting;  // ids; those no longer in Transfers were cancelled
    };
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> Transfers;  // running or waiting
    std::unordered_map<std::string, Line> Lines;
    int Handshakes = 0;

    std::thread Worker;  // last: started once everything above exists

    explicit Impl(ClientOptions options) : Options(std::move(options)) {
        GlobalInit();
        Multi.reset(curl_multi_init());
        if (!Multi) return;  // every Get then fails with Transport
        curl_multi_setopt(Multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(Multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                          Options.MaxConnectionsPerHost);
        // Room to keep every host's full pool open between bursts: the VK API, Scryfall, the
        // store, and one more host that redirects lead to.
        curl_multi_setopt(Multi.get(), CURLMOPT_MAXCONNECTS, Options.MaxConnectionsPerHost * 4);
        Queue->Multi = Multi.get();
        Worker = std::thread([this] { run(); });
    }

    ~Impl() {
        if (!Worker.joinable()) return;
        {
            std::lock_guard lock(Queue->Mutex);
            Queue->Closed = true;
        }
        curl_multi_wakeup(Multi.get());
        Worker.join();
    }

    template <class Handler>
    void start(Handler handler, Request request) {
        Waiter waiter;
        waiter.Work = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                                   asio::execution::outstanding_work.tracked);
        waiter.Slot = asio::get_associated_cancellation_slot(handler);
        waiter.Handler = Completion(std::move(handler));

        auto transfer = std::make_unique<Transfer>();
        if (!Multi || !configure(*transfer, request)) {
            deliver(std::move(waiter), Errc::Transport);
            return;
        }
        transfer->Id = NextId.fetch_add(1, std::memory_order_relaxed);
        transfer->Deadline = Clock::now() + Options.RequestTimeout;
        transfer->Awaiter = std::move(waiter);
        auto& slot = transfer->Awaiter.Slot;
        if (slot.is_connected()) {
            slot.assign([queue = Queue, id = transfer->Id](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) queue->cancel(id);
            });
        }
        if (!Queue->push(transfer)) {
            // The client is going away; push left the transfer with us.
            auto abandoned = std::move(transfer->Awaiter);
            transfer.reset();
            deliver(std::move(abandoned), Errc::Transport);
        }
    }

    bool configure(Transfer& t, const Request& request) {
        t.Discard = request.DiscardBody;
        t.MaxBody = Options.MaxBodyBytes;
        t.TlsBound = Options.TlsHandshakeTimeout;
        t.Handshakes = &Handshakes;  // only ever read and changed on the worker
        t.Host = hostOf(request.Url);
        t.Easy.reset(curl_easy_init());
        if (!t.Easy) return false;

        bool hasAccept = false;
        for (const auto& header : request.Headers) {
            if (header.size() >= 7 && strncasecmp(header.c_str(), "Accept:", 7) == 0) {
                hasAccept = true;
            }
            if (!appendHeader(t.Headers, header.c_str())) return false;
        }
        // curl sends "Accept: */*" by default; an empty value removes it.
        if (!hasAccept && !appendHeader(t.Headers, "Accept:")) return false;

        CURL* h = t.Easy.get();
        bool ok = true;
        const auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
        };
        set(CURLOPT_URL, request.Url.c_str());
        set(CURLOPT_PRIVATE, static_cast<void*>(&t));
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, Options.MaxRedirects);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Options.ConnectTimeout.count()));
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Options.MaxBodyBytes));
        set(CURLOPT_USERAGENT, Options.UserAgent.c_str());
        set(CURLOPT_HTTPHEADER, t.Headers.get());
        // An HTTP/2 server gets new transfers as streams of the connection being opened, rather
        // than one more connection each while the first handshake is still running. Only over
        // TLS, where the handshake (bounded by TlsHandshakeTimeout) settles whether the server
        // multiplexes: plain http is HTTP/1.1 here, and curl would learn that only from a first
        // answer, so every later transfer to the host would wait behind a stalled request for
        // up to the whole-request bound.
        if (t.Host.starts_with("https://")) set(CURLOPT_PIPEWAIT, 1L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's "200 Connection established"
        if (CaFile) set(CURLOPT_CAINFO, CaFile->c_str());
        if (CaDir) set(CURLOPT_CAPATH, CaDir->c_str());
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
        return ok;
    }

    // curl_slist_append returns the head: a new one for an empty list, else the same one; on
    // failure it leaves the list as it was.
    static bool appendHeader(CurlSlist& list, const char* line) {
        curl_slist* head = curl_slist_append(list.get(), line);
        if (head == nullptr) return false;
        if (!list) list.reset(head);
        return true;
    }

    // The worker: all curl_multi_* calls but curl_multi_wakeup happen here.
    void run() {
        pthread_setname_np(pthread_self(), "http-client");
        std::vector<std::unique_ptr<Transfer>> incoming;
        std::vector<std::uint64_t> cancels;
        for (;;) {
            bool closed = false;
            {
                std::lock_guard lock(Queue->Mutex);
                incoming.swap(Queue->Incoming);
                cancels.swap(Queue->Cancels);
                closed = Queue->Closed;
            }
            if (closed) break;
            for (auto& transfer : incoming) add(std::move(transfer));
            incoming.clear();
            for (const auto id : cancels) {
                end(id, boost::system::error_code(asio::error::operation_aborted));
            }
            cancels.clear();

            int running = 0;
            curl_multi_perform(Multi.get(), &running);
            collect();
            const int expiresInMs = expireWaiting();
            const int wait =
                std::min(Handshakes > 0 ? HANDSHAKE_CHECK_MS : IDLE_POLL_MS, expiresInMs);
            curl_multi_poll(Multi.get(), nullptr, 0, wait, nullptr);
        }
        for (auto& transfer : incoming) finish(std::move(transfer), Errc::Transport);
        for (auto& [id, transfer] : Transfers) finish(std::move(transfer), Errc::Transport);
        Transfers.clear();
        Lines.clear();
    }

    void add(std::unique_ptr<Transfer> transfer) {
        const auto id = transfer->Id;
        Line& line = Lines[transfer->Host];
        Transfer& t = *transfer;
        Transfers.emplace(id, std::move(transfer));
        if (line.Running < Options.MaxConnectionsPerHost && line.Waiting.empty()) {
            launch(t, line);
        } else {
            line.Waiting.push_back(id);
        }
    }

    // Hands the transfer to curl with what is left of its whole-request bound.
    void launch(Transfer& t, Line& line) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.Deadline - Clock::now());
        if (left.count() <= 0) {
            end(t.Id, Errc::Timeout);
            return;
        }
        if (curl_easy_setopt(t.Easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) !=
                CURLE_OK ||
            curl_multi_add_handle(Multi.get(), t.Easy.get()) != CURLM_OK) {
            end(t.Id, Errc::Transport);
            return;
        }
        t.Multi = Multi.get();
        ++line.Running;
    }

    // Ends a transfer, running or waiting, with `result`; a running one's place goes to the next
    // of its host's line. Ids that are gone already (delivered, or cancelled twice) are ignored.
    void end(std::uint64_t id, Result<Response> result) {
        const auto it = Transfers.find(id);
        if (it == Transfers.end()) return;
        auto transfer = std::move(it->second);
        Transfers.erase(it);
        const bool wasRunning = transfer->Multi != nullptr;
        std::string host = wasRunning ? transfer->Host : std::string();
        finish(std::move(transfer), std::move(result));  // removes it from curl first
        if (!wasRunning) return;
        const auto lineIt = Lines.find(host);
        Line& line = lineIt->second;
        --line.Running;
        while (line.Running < Options.MaxConnectionsPerHost && !line.Waiting.empty()) {
            const auto next = line.Waiting.front();
            line.Waiting.pop_front();
            if (const auto waiting = Transfers.find(next); waiting != Transfers.end()) {
                launch(*waiting->second, line);
            }
        }
        if (line.Running == 0 && line.Waiting.empty()) Lines.erase(lineIt);
    }

    // Fails waiting transfers whose whole-request bound has passed; all share one bound and wait
    // in arrival order, so only the front of each line can be due. The milliseconds until the
    // next front is due.
    int expireWaiting() {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto lineIt = Lines.begin(); lineIt != Lines.end();) {
            Line& line = lineIt->second;
            while (!line.Waiting.empty()) {
                const auto it = Transfers.find(line.Waiting.front());
                if (it != Transfers.end() && it->second->Deadline > now) {
                    next = std::min(next, it->second->Deadline);
                    break;
                }
                line.Waiting.pop_front();
                if (it != Transfers.end()) {
                    auto transfer = std::move(it->second);
                    Transfers.erase(it);
                    finish(std::move(transfer), Errc::Timeout);
                }
            }
            // A line left empty by a launch that failed at once.
            lineIt = line.Running == 0 && line.Waiting.empty() ? Lines.erase(lineIt) : ++lineIt;
        }
        if (next == Clock::time_point::max()) return IDLE_POLL_MS;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, IDLE_POLL_MS));
    }

    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(Multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            const CURLcode code = message->data.result;  // `message` dies with the removal
            void* user = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
            Transfer& t = *static_cast<Transfer*>(user);
            if (code != CURLE_OK) {
                end(t.Id, errorOf(code, t));
                continue;
            }
            long status = 0;
            curl_easy_getinfo(t.Easy.get(), CURLINFO_RESPONSE_CODE, &status);
            t.Reply.Status = status;
            end(t.Id, std::move(t.Reply));
        }
    }

    // Releases the easy handle and its header list first, then hands the outcome over.
    static void finish(std::unique_ptr<Transfer> transfer, Result<Response> result) {
        auto waiter = std::move(transfer->Awaiter);
        transfer.reset();
        deliver(std::move(waiter), std::move(result));
    }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

asio::awaitable<Result<Response>> Client::Get(Request request) {
    auto initiate = [impl = impl_.get()](auto handler, Request r) {
        impl->start(std::move(handler), std::move(r));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
        initiate, asio::use_awaitable, std::move(request));
}

}  // namespace platform::http
