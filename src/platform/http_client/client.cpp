#include "platform/http_client/client.hpp"

#include <pthread.h>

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

#include "platform/http_client/curl_handles.hpp"
#include "platform/http_client/transfer.hpp"
#include "platform/sigpipe.hpp"
#include "platform/text/lower.hpp"
#include "version.hpp"

namespace platform::http {

namespace asio = boost::asio;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        IgnoreSigpipe();
        // Failure here (nearly always for want of memory) leaves every later curl_easy_init to
        // fail, and so every Get to report Exhausted: the bot then answers nothing, which is all
        // it could do without TLS anyway.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// Here, not in the header, so that a new commit (which rewrites version.hpp) compiles this file
// again and not every file that includes client.hpp.
std::string DefaultUserAgent() { return "cardbot/" + std::string(build::VERSION); }

std::string Response::Header(std::string_view name) const {
    for (const auto& [key, value] : Headers) {
        if (text::EqualsIgnoringAsciiCase(key, name)) return value;
    }
    return {};
}

namespace {

using detail::Clock;
using detail::Transfer;

// Without a TLS handshake in progress, curl's own timers and the wake-up of a new request are
// all that end a wait.
constexpr int IDLE_POLL_MS = 60'000;

// The trust store, as OpenSSL's own clients take it: each variable, when set and not empty,
// replaces its part of the system default.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// What the awaiting side and the worker share: new transfers and cancellations, on their way in.
// Cancellation handlers hold it by shared_ptr, so one that fires while or after the client is
// destroyed finds `Closed` instead of a dangling worker.
struct SharedInbox {
    std::mutex Mutex;
    bool Closed = false;
    std::vector<std::unique_ptr<Transfer>> Incoming;
    std::vector<std::uint64_t> Cancels;
    std::vector<std::uint64_t> Resumes;  // downloads whose sink has room again
    CURLM* Multi = nullptr;  // owned by Impl; only woken while !Closed, and it is closed first

    // The worker drains whole lists, so it is woken only when a list stops being empty
    // (a wake-up before its poll makes the poll return at once).
    bool push(std::unique_ptr<Transfer>& transfer) {
        std::lock_guard lock(Mutex);
        if (Closed) return false;
        const bool wake = Incoming.empty();
        Incoming.push_back(std::move(transfer));
        if (wake) curl_multi_wakeup(Multi);
        return true;
    }

    void cancel(std::uint64_t id) { post(Cancels, id); }
    void resume(std::uint64_t id) { post(Resumes, id); }

    void post(std::vector<std::uint64_t>& list, std::uint64_t id) {
        std::lock_guard lock(Mutex);
        if (Closed) return;
        const bool wake = list.empty();
        list.push_back(id);
        if (wake) curl_multi_wakeup(Multi);
    }
};

// The transfers of one origin ("scheme://host:port") beyond MaxConnectionsPerHost wait here, not
// in curl: libcurl 7.88 scans its whole queue of pending transfers on every
// curl_multi_remove_handle, so thousands queued there cost O(n) per completion. Here a waiting
// transfer costs its place in a deque, and curl only ever holds as many transfers per origin as
// it may open connections for.
struct OriginQueue {
    long Running = 0;
    std::deque<std::uint64_t> Waiting;  // ids, in arrival order; those gone were cancelled
};

}  // namespace

// The multi handle, the worker thread that drives it and the per-origin queues in front of it;
// what one transfer sets up and receives is transfer.cpp's.
struct Client::Impl {
    detail::TransferSetup Setup;
    CurlMulti Multi;
    std::shared_ptr<SharedInbox> Inbox = std::make_shared<SharedInbox>();
    std::atomic<std::uint64_t> NextId{1};

    // Touched by the worker thread alone.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> Transfers;  // running or waiting
    std::unordered_map<std::string, OriginQueue> Queues;                     // by Transfer::Origin
    int Handshakes = 0;  // TLS handshakes in progress, counted by the transfers' callbacks

    std::thread Worker;  // last: started once everything above exists

    explicit Impl(ClientOptions options)
        : Setup{std::move(options), environment("SSL_CERT_FILE"), environment("SSL_CERT_DIR")} {
        GlobalInit();
        Multi.reset(curl_multi_init());
        if (!Multi) return;  // it only fails to allocate: every Get then fails with Exhausted
        const long perOrigin = Setup.Options.MaxConnectionsPerHost;
        curl_multi_setopt(Multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(Multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, perOrigin);
        // Room to keep every host's full pool open between bursts: the VK API, Scryfall, the
        // store, and one more host that redirects lead to.
        curl_multi_setopt(Multi.get(), CURLMOPT_MAXCONNECTS, perOrigin * 4);
        Inbox->Multi = Multi.get();
        Worker = std::thread([this] { run(); });
    }

    ~Impl() { close(); }

    void close() {
        if (!Worker.joinable()) return;
        {
            std::lock_guard lock(Inbox->Mutex);
            Inbox->Closed = true;
        }
        curl_multi_wakeup(Multi.get());
        Worker.join();
    }

    // `download`: the sink and bounds of a download; null for a GET.
    template <class Handler>
    void start(Handler handler, Request request, BodySink* sink = nullptr,
               const DownloadOptions* download = nullptr) {
        detail::Waiter waiter;
        waiter.Work = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                                   asio::execution::outstanding_work.tracked);
        waiter.Slot = asio::get_associated_cancellation_slot(handler);
        waiter.Handler = detail::Completion(std::move(handler));
        waiter.Metrics = request.Metrics;
        waiter.Started = Clock::now();

        if (!Multi) {
            detail::deliver(std::move(waiter), Errc::Exhausted);
            return;
        }
        auto made = Transfer::Make(request, Setup, Handshakes, download);
        if (!made) {
            detail::deliver(std::move(waiter), made.error());
            return;
        }
        auto transfer = std::move(*made);
        transfer->Id = NextId.fetch_add(1, std::memory_order_relaxed);
        transfer->Deadline = Clock::now() + transfer->Lifetime;
        if (download != nullptr) {
            auto body = std::make_shared<detail::BodyStream>(waiter.Work, std::move(*sink),
                                                             download->BufferBytes);
            body->Resume = [inbox = Inbox, id = transfer->Id] { inbox->resume(id); };
            body->Abort = [inbox = Inbox, id = transfer->Id] { inbox->cancel(id); };
            transfer->Body = body;
            waiter.Body = std::move(body);
        }
        transfer->Awaiter = std::move(waiter);
        auto& slot = transfer->Awaiter.Slot;
        if (slot.is_connected()) {
            slot.assign([inbox = Inbox, id = transfer->Id](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) inbox->cancel(id);
            });
        }
        if (!Inbox->push(transfer)) {
            // The client is going away; push left the transfer with us.
            auto abandoned = std::move(transfer->Awaiter);
            transfer.reset();
            detail::deliver(std::move(abandoned), Errc::Transport);
        }
    }

    // The worker: all curl_multi_* calls but curl_multi_wakeup happen here.
    void run() {
        pthread_setname_np(pthread_self(), "http-client");
        std::vector<std::unique_ptr<Transfer>> incoming;
        std::vector<std::uint64_t> cancels;
        std::vector<std::uint64_t> resumes;
        for (;;) {
            bool closed = false;
            {
                std::lock_guard lock(Inbox->Mutex);
                incoming.swap(Inbox->Incoming);
                cancels.swap(Inbox->Cancels);
                resumes.swap(Inbox->Resumes);
                closed = Inbox->Closed;
            }
            if (closed) break;
            for (auto& transfer : incoming) add(std::move(transfer));
            incoming.clear();
            for (const auto id : cancels) {
                retire(id, boost::system::error_code(asio::error::operation_aborted));
            }
            cancels.clear();
            // libcurl hands the bytes it held back to the sink from within this call, which may
            // pause the transfer again.
            for (const auto id : resumes) {
                const auto it = Transfers.find(id);
                if (it != Transfers.end() && it->second->Running()) {
                    curl_easy_pause(it->second->Easy.get(), CURLPAUSE_CONT);
                }
            }
            resumes.clear();

            int running = 0;
            curl_multi_perform(Multi.get(), &running);
            collect();
            const int expiresInMs = expireWaiting();
            const int wait =
                std::min(Handshakes > 0 ? detail::HANDSHAKE_CHECK_MS : IDLE_POLL_MS, expiresInMs);
            curl_multi_poll(Multi.get(), nullptr, 0, wait, nullptr);
        }
        for (auto& transfer : incoming)
            detail::freeAndDeliver(std::move(transfer), Errc::Transport);
        for (auto& [id, transfer] : Transfers) {
            detail::freeAndDeliver(std::move(transfer), Errc::Transport);
        }
        Transfers.clear();
        Queues.clear();
    }

    void add(std::unique_ptr<Transfer> transfer) {
        const auto id = transfer->Id;
        OriginQueue& queue = Queues[transfer->Origin];
        Transfer& t = *transfer;
        Transfers.emplace(id, std::move(transfer));
        if (queue.Running < Setup.Options.MaxConnectionsPerHost && queue.Waiting.empty()) {
            launch(t, queue);
        } else {
            queue.Waiting.push_back(id);
        }
    }

    // Hands the transfer to curl with what is left of its whole-request bound.
    void launch(Transfer& t, OriginQueue& queue) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.Deadline - Clock::now());
        if (left.count() <= 0) {
            retire(t.Id, Errc::Timeout);
            return;
        }
        if (auto attached = t.Attach(Multi.get(), left); !attached) {
            retire(t.Id, attached.error());
            return;
        }
        ++queue.Running;
    }

    // Takes a transfer, running or waiting, off the worker's books and frees it with `result`;
    // a running one's connection slot goes to the next in its origin's queue. Ids that are gone
    // already (delivered, or cancelled twice) are ignored.
    void retire(std::uint64_t id, Result<Response> result) {
        const auto it = Transfers.find(id);
        if (it == Transfers.end()) return;
        auto transfer = std::move(it->second);
        Transfers.erase(it);
        const bool wasRunning = transfer->Running();
        std::string origin = wasRunning ? transfer->Origin : std::string();
        detail::freeAndDeliver(std::move(transfer), std::move(result));  // off curl first
        if (!wasRunning) return;
        const auto queueIt = Queues.find(origin);
        OriginQueue& queue = queueIt->second;
        --queue.Running;
        while (queue.Running < Setup.Options.MaxConnectionsPerHost && !queue.Waiting.empty()) {
            const auto next = queue.Waiting.front();
            queue.Waiting.pop_front();
            if (const auto waiting = Transfers.find(next); waiting != Transfers.end()) {
                launch(*waiting->second, queue);
            }
        }
        if (queue.Running == 0 && queue.Waiting.empty()) Queues.erase(queueIt);
    }

    // Fails waiting transfers whose whole-request bound has passed; all share one bound and wait
    // in arrival order, so only the front of each queue can be due. The milliseconds until the
    // next front is due.
    int expireWaiting() {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto queueIt = Queues.begin(); queueIt != Queues.end();) {
            OriginQueue& queue = queueIt->second;
            while (!queue.Waiting.empty()) {
                const auto it = Transfers.find(queue.Waiting.front());
                if (it != Transfers.end() && it->second->Deadline > now) {
                    next = std::min(next, it->second->Deadline);
                    break;
                }
                queue.Waiting.pop_front();
                if (it != Transfers.end()) {
                    auto transfer = std::move(it->second);
                    Transfers.erase(it);
                    detail::freeAndDeliver(std::move(transfer), Errc::Timeout);
                }
            }
            // A queue left empty by a launch that failed at once.
            queueIt =
                queue.Running == 0 && queue.Waiting.empty() ? Queues.erase(queueIt) : ++queueIt;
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
            Transfer& t = Transfer::Of(message->easy_handle);
            retire(t.Id, t.Outcome(code));
        }
    }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

void Client::Close() { impl_->close(); }

asio::awaitable<Result<Response>> Client::Get(Request request) {
    auto initiate = [impl = impl_.get()](auto handler, Request r) {
        impl->start(std::move(handler), std::move(r));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
        initiate, asio::use_awaitable, std::move(request));
}

asio::awaitable<Result<Response>> Client::Download(Request request, BodySink sink,
                                                   DownloadOptions options) {
    auto initiate = [impl = impl_.get()](auto handler, Request r, BodySink s, DownloadOptions o) {
        impl->start(std::move(handler), std::move(r), &s, &o);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
        initiate, asio::use_awaitable, std::move(request), std::move(sink), options);
}

}  // namespace platform::http
