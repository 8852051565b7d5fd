#include "platform/redis/client.hpp"

#include <atomic>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/awaitable.hpp"
#include "platform/redis/pool.hpp"
#include "platform/redis/protocol.hpp"

namespace platform::redis {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The sub-pools of one io_context, one per Client that has been used on it. Asio creates it with
// the context and calls shutdown() while the context is being destroyed, before any of its
// services is: the connections close while their reactor still exists.
class ContextPools final : public asio::execution_context::service {
public:
    using key_type = ContextPools;
    static inline asio::execution_context::id id;

    explicit ContextPools(asio::execution_context& context) : service(context) {}

    // Touched only from the context's own thread, like the sub-pools themselves.
    std::shared_ptr<detail::SubPool> For(const asio::any_io_executor& executor,
                                         const std::shared_ptr<const detail::Settings>& settings) {
        auto& pool = pools_[settings->Id];
        if (!pool) pool = std::make_shared<detail::SubPool>(executor, settings);
        return pool;
    }

private:
    void shutdown() override {
        for (auto& entry : pools_) entry.second->Close();
        pools_.clear();
    }

    std::unordered_map<std::uint64_t, std::shared_ptr<detail::SubPool>> pools_;
};

std::atomic<std::uint64_t> nextClientId{1};

// Reads until the reader holds one whole reply. The caller owns `connection` and awaits this
// directly.
asio::awaitable<Result<Reply>> readReply(detail::Connection& connection) {
    for (;;) {
        auto next = connection.Reader.Next();
        if (!next) co_return next.error();
        if (*next) co_return std::move(**next);
        auto [ec, n] =
            co_await connection.Socket.async_read_some(asio::buffer(connection.Buffer), AS_TUPLE);
        if (ec) co_return Errc::Transport;  // the end of the stream included
        if (auto fed = connection.Reader.Feed({connection.Buffer.data(), n}); !fed) {
            co_return fed.error();
        }
    }
}

// One command's write and its reply, each within its own time-out. On any failure the
// connection's state is unknown and the caller must close it.
asio::awaitable<Result<Reply>> exchange(detail::Connection& connection, std::string_view command,
                                        const Options& options) {
    connection.Timer.expires_after(options.WriteTimeout);
    auto written =
        co_await (asio::async_write(connection.Socket, asio::buffer(command), AS_TUPLE) ||
                  connection.Timer.async_wait(AS_TUPLE));
    if (written.index() == 1) co_return Errc::Timeout;
    if (std::get<0>(std::get<0>(written))) co_return Errc::Transport;

    connection.Timer.expires_after(options.ReadTimeout);
    auto read = co_await (readReply(connection) || connection.Timer.async_wait(AS_TUPLE));
    if (read.index() == 1) co_return Errc::Timeout;
    co_return std::move(std::get<0>(read));
}

asio::awaitable<Result<Reply>> run(std::shared_ptr<const detail::Settings> settings,
                                   Result<FormattedCommand> command) {
    if (!command) co_return command.error();
    const auto executor = co_await asio::this_coro::executor;
    auto& context = asio::query(executor, asio::execution::context);
    const auto pool = asio::use_service<ContextPools>(context).For(executor, settings);

    auto lease = co_await pool->Acquire();
    if (!lease) co_return lease.error();
    if (lease->Get() == nullptr) {
        if (auto connected = co_await pool->Connect(*lease); !connected) {
            co_return connected.error();
        }
    }
    auto reply = co_await exchange(*lease->Get(), command->Bytes(), settings->Opts);
    if (!reply) co_return reply.error();  // the lease closes the connection
    // Bytes beyond the reply mean the stream is out of step with the commands: do not reuse.
    if (lease->Get()->Reader.Empty()) lease->KeepOpen();
    if (reply->Type == Reply::Kind::Error) co_return Errc::Redis;
    if (reply->Type == Reply::Kind::Nil) co_return Errc::NotFound;
    co_return std::move(*reply);
}

}  // namespace

Client::Client(Options options) {
    auto settings = std::make_shared<detail::Settings>();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.Host, ec);
    if (!ec) settings->Address = address;
    settings->PortText = std::to_string(options.Port);
    settings->Opts = std::move(options);
    settings->Id = nextClientId.fetch_add(1, std::memory_order_relaxed);
    settings_ = std::move(settings);
}

Client::~Client() = default;

asio::awaitable<Result<Reply>> Client::Execute(std::span<const std::string_view> args) const {
    // Formatted here, before the coroutine starts, so that the arguments need not outlive the
    // call.
    return run(settings_, FormattedCommand::Format(args));
}

}  // namespace platform::redis
