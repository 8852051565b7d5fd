#include "platform/redis/client.hpp"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/awaitable.hpp"
#include "platform/metrics/registry.hpp"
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

enum Outcome : std::size_t { OK, NIL, ERROR_REPLY, TIMEOUT, TRANSPORT, PARSE, OTHER, OUTCOMES };
constexpr std::array<const char*, OUTCOMES> OUTCOME_NAMES = {
    "ok", "nil", "error_reply", "timeout", "transport", "parse", "other"};

// Redis beside the HTTP services on the metrics page, as service "redis". Made at start, so
// that the series are on the page before the first command.
const metrics::OutsideRequests commands("redis", OUTCOME_NAMES);

Outcome outcomeOf(const Result<Reply>& result) {
    if (result) return result->Type == Reply::Kind::Nil ? NIL : OK;
    const auto& ec = result.error();
    if (ec == Errc::Redis) return ERROR_REPLY;
    if (ec == Errc::Timeout) return TIMEOUT;
    if (ec == Errc::Transport) return TRANSPORT;
    if (ec == Errc::Parse) return PARSE;
    return OTHER;
}

asio::awaitable<Result<Reply>> exchange(std::shared_ptr<const detail::Settings> settings,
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
    auto reply = co_await detail::Exchange(*lease->Get(), command->Bytes(), settings->Opts);
    if (!reply) co_return reply.error();  // the lease closes the connection
    // Bytes beyond the reply mean the stream is out of step with the commands: do not reuse.
    if (lease->Get()->Reader.Empty()) lease->KeepOpen();
    if (reply->Type == Reply::Kind::Error) co_return Errc::Redis;
    co_return std::move(*reply);
}

// One command with its outcome and its time counted, from when it is awaited (waiting for a
// connection and connecting included) to its reply or failure.
asio::awaitable<Result<Reply>> run(std::shared_ptr<const detail::Settings> settings,
                                   Result<FormattedCommand> command) {
    const auto began = std::chrono::steady_clock::now();
    auto result = co_await exchange(std::move(settings), std::move(command));
    commands.Count(outcomeOf(result), std::chrono::steady_clock::now() - began);
    co_return result;
}

// A TLS client context: TLS 1.2 or later, the peer verified against OpenSSL's default store. The
// default paths honour SSL_CERT_FILE and SSL_CERT_DIR, read now, as libcurl's are for the HTTP
// client. A store that fails to load leaves nothing trusted: every handshake then fails.
std::shared_ptr<asio::ssl::context> tlsContext() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ignored;
    context->set_default_verify_paths(ignored);
    return context;
}

FormattedCommand formatted(std::span<const std::string_view> args) {
    auto command = FormattedCommand::Format(args);
    if (!command) throw std::bad_alloc();  // hiredis could not allocate
    return std::move(*command);
}

}  // namespace

Client::Client(Options options) {
    auto settings = std::make_shared<detail::Settings>();
    if (options.Kind != Transport::Unix) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(options.Host, ec);
        if (!ec) settings->Address = address;
        settings->PortText = std::to_string(options.Port);
    }
    if (options.Kind == Transport::Tls) settings->Tls = tlsContext();
    if (!options.Password.empty()) {
        std::vector<std::string_view> auth{"AUTH"};
        if (!options.User.empty()) auth.push_back(options.User);
        auth.push_back(options.Password);
        settings->Greeting.push_back(formatted(auth));
    }
    if (options.Database != 0) {
        const std::string db = std::to_string(options.Database);
        const std::array<std::string_view, 2> select{"SELECT", db};
        settings->Greeting.push_back(formatted(select));
    }
    settings->Opts = std::move(options);
    settings->Id = nextClientId.fetch_add(1, std::memory_order_relaxed);
    settings_ = std::move(settings);
}

Client::~Client() = default;

std::optional<std::chrono::steady_clock::time_point> Client::LastPoolTimeout() const noexcept {
    const std::int64_t at = settings_->LastPoolTimeout.load(std::memory_order_relaxed);
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(at)));
}

const Options& Client::Config() const noexcept { return settings_->Opts; }

asio::awaitable<Result<Reply>> Client::Execute(std::span<const std::string_view> args) const {
    // Formatted here, before the coroutine starts, so that the arguments need not outlive the
    // call.
    return run(settings_, FormattedCommand::Format(args));
}

}  // namespace platform::redis
