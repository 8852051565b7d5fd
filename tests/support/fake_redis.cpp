/*
 * Plays a Redis peer inside the test's own event loop: one coroutine accepts connections and
 * starts another for each, which records the bytes, cuts them into commands and writes the fixed
 * answer. The coroutines and the FakeRedis share one State through a shared_ptr, and the accessors
 * read what the coroutines have stored so far. Nothing locks that State, so the accessors must not
 * run concurrently with the executor.
 */
#include "support/fake_redis.hpp"

#include <deque>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/run.hpp"

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

struct FakeRedis::State {
    struct Peer {
        explicit Peer(tcp::socket s) : Socket(std::move(s)) {}
        tcp::socket Socket;
        std::string Received;
        bool Closed = false;
    };

    explicit State(const asio::any_io_executor& executor) : Acceptor(executor) {}

    tcp::acceptor Acceptor;
    std::string Answer;
    std::deque<Peer> Peers;  // stable addresses for the serving coroutines
};

namespace {

// Makes an operation return its error code as a value instead of throwing, so a closed connection
// or acceptor simply ends a loop.
constexpr auto AWAIT = asio::as_tuple(asio::use_awaitable);

struct ReaderFree {
    void operator()(redisReader* reader) const noexcept { redisReaderFree(reader); }
};

// Counts the complete commands in what arrived, with hiredis's own reader (a command is a RESP
// array), and answers each one.
asio::awaitable<void> serve(std::shared_ptr<FakeRedis::State> state, std::size_t index) {
    auto& peer = state->Peers[index];
    const std::unique_ptr<redisReader, ReaderFree> reader(redisReaderCreate());
    std::vector<char> buffer(4096);
    for (;;) {
        auto [ec, n] = co_await peer.Socket.async_read_some(asio::buffer(buffer), AWAIT);
        if (ec) {
            peer.Closed = true;
            break;
        }
        peer.Received.append(buffer.data(), n);
        // The reader keeps an incomplete command until later bytes finish it: a command split over
        // two reads is answered once, two commands in one read are answered twice.
        redisReaderFeed(reader.get(), buffer.data(), n);
        void* command = nullptr;
        // REDIS_OK with a null command means that more bytes are needed.
        while (redisReaderGetReply(reader.get(), &command) == REDIS_OK && command != nullptr) {
            freeReplyObject(command);
            command = nullptr;
            if (state->Answer.empty()) continue;
            auto [wec, wn] =
                co_await asio::async_write(peer.Socket, asio::buffer(state->Answer), AWAIT);
            if (wec) break;
        }
    }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<FakeRedis::State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->Acceptor.async_accept(AWAIT);
        if (ec) co_return;
        state->Peers.emplace_back(std::move(socket));
        asio::co_spawn(state->Acceptor.get_executor(), serve(state, state->Peers.size() - 1),
                       Rethrow);
    }
}

}  // namespace

FakeRedis::FakeRedis(const asio::any_io_executor& executor, std::string answer)
    : state_(std::make_shared<State>(executor)) {
    state_->Answer = std::move(answer);
    // Port 0 lets the kernel choose a free one; Port() reads the choice back from the acceptor.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->Acceptor.open(endpoint.protocol());
    state_->Acceptor.bind(endpoint);
    state_->Acceptor.listen();
    asio::co_spawn(executor, acceptLoop(state_), Rethrow);
}

// Closing cancels the pending accept and reads, whose coroutines then end with an error once the
// executor runs them; they hold the State until then.
FakeRedis::~FakeRedis() {
    boost::system::error_code ignored;
    state_->Acceptor.close(ignored);
    for (auto& peer : state_->Peers) peer.Socket.close(ignored);
}

std::uint16_t FakeRedis::Port() const { return state_->Acceptor.local_endpoint().port(); }
std::size_t FakeRedis::Accepted() const { return state_->Peers.size(); }
std::string FakeRedis::Received(std::size_t index) const {
    return state_->Peers.at(index).Received;
}
bool FakeRedis::ClosedByPeer(std::size_t index) const { return state_->Peers.at(index).Closed; }

}  // namespace testsupport
