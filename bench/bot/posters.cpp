/*
 * Drives HTTP load at the bot: coroutines, one per connection, share a few threads and draw event
 * numbers from one atomic counter in the plan. Each posts an event, waits for its answer, counts
 * it as accepted or failed, then draws the next, so a connection has at most one request
 * outstanding. The constructor starts the work; joining the threads waits until every coroutine
 * has ended.
 */
#include "bot/posters.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bot/rig.hpp"

// g++ 12 takes the coroutine frames' own operator delete (asio's awaitable frames recycle
// their memory) for a mismatch with their operator new, depending on what it inlines: a false
// -Wmismatched-new-delete, silenced for this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace botbench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string eventBody(std::int64_t peer, const std::string& text) {
    return std::string(R"({"type":"message_new","object":{"text":")") + text + R"(","peer_id":)" +
           std::to_string(peer) + R"(},"group_id":)" + std::to_string(GROUP) + R"(,"secret":")" +
           SECRET + R"("})";
}

// One connection's share of the plan; it ends at the plan's end or when its connection breaks.
asio::awaitable<void> postEvents(std::shared_ptr<PostPlan> plan) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connectError] =
        co_await socket.async_connect({asio::ip::address_v4::loopback(), testsupport::BOT_PORT},
                                      asio::as_tuple(asio::use_awaitable));
    if (connectError) co_return;
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    asio::steady_timer pause(socket.get_executor());
    while (!plan->Stop.load(std::memory_order_relaxed)) {
        if (plan->Window > 0) {
            // Signed, because a reply may be counted at VK before its "ok" is counted here: the
            // difference then goes below zero and still passes. With Window 100, 250 accepted and
            // 160 replies, 10 of them from before, 100 are open and the connection waits.
            const auto answered =
                static_cast<std::int64_t>(plan->Replies->load() - plan->RepliesBefore);
            if (plan->Accepted.load() - answered >= plan->Window) {
                pause.expires_after(200us);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
        }
        // The atomic add gives each number to one connection, so no peer gets two events from a
        // plan. A number is drawn only once the window allows it, as it can't be handed back.
        const std::int64_t i = plan->Next.fetch_add(1);
        if (i >= plan->Count) break;
        http::request<http::string_body> request{http::verb::post, "/callback/message", 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/json");
        std::string text = std::string(CARD);
        if (!plan->Texts.empty()) {
            text = plan->Texts[static_cast<std::size_t>(i) % plan->Texts.size()];
        } else if (plan->DistinctTexts > 0) {
            text = "card " + std::to_string(i % plan->DistinctTexts);
        }
        request.body() = eventBody(plan->PeerBase + i, text);
        request.prepare_payload();
        auto [writeError, written] =
            co_await http::async_write(socket, request, asio::as_tuple(asio::use_awaitable));
        http::response<http::string_body> response;
        // Starts as the write's error, so a failed write skips the read and ends in the same
        // failure branch.
        beast::error_code readError = writeError;
        if (!writeError) {
            auto [ec, n] = co_await http::async_read(socket, buffer, response,
                                                     asio::as_tuple(asio::use_awaitable));
            readError = ec;
        }
        if (readError || response.result_int() != 200 || response.body() != "ok") {
            plan->Failed.fetch_add(1);
            // A broken connection ends here, while a wrong answer leaves it usable for the next
            // event. The failed event isn't posted again.
            if (readError) co_return;
            continue;
        }
        plan->Accepted.fetch_add(1);
    }
}

}  // namespace

// The coroutines are queued before any thread starts, since run() returns at once when the context
// has no work.
Posters::Posters(std::shared_ptr<PostPlan> plan, int connections, unsigned threads)
    : context_(static_cast<int>(threads)) {
    for (int c = 0; c < connections; ++c) {
        // An escaped exception is a bug of this driver: it ends the run on a poster thread.
        asio::co_spawn(context_, postEvents(plan), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    }
    for (unsigned t = 0; t < threads; ++t) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), POSTER_THREAD);
            context_.run();
        });
    }
}

Posters::~Posters() { Join(); }

void Posters::Join() {
    for (auto& t : threads_) {
        // The check lets the destructor follow an explicit Join.
        if (t.joinable()) t.join();
    }
}

}  // namespace botbench
