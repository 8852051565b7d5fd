#pragma once
// Test support for platform::redis::Client against a server on loopback (a RedisServer, or a
// recording peer): a client for its port, one command as a task for RunTask, and the number of
// connections the server holds. Header-only; a test binary that uses it links svc_platform and
// cardbot_redis_support.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/redis/client.hpp"
#include "support/redis_server.hpp"

namespace testsupport {

// A client of the server on 127.0.0.1:`port`, with `options` otherwise.
inline std::shared_ptr<const platform::redis::Client> LoopbackClient(
    std::uint16_t port, platform::redis::Options options = {}) {
    options.Host = "127.0.0.1";
    options.Port = port;
    return std::make_shared<const platform::redis::Client>(std::move(options));
}

// The command `args`, which the task keeps until the answer: Execute takes views only.
inline boost::asio::awaitable<platform::Result<platform::redis::Reply>> Execute(
    std::shared_ptr<const platform::redis::Client> client, std::vector<std::string> args) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    co_return co_await client->Execute(views);
}

// The connections the server on `port` has, the one this opens to ask included.
inline std::size_t Connections(std::uint16_t port, const std::string& password = "") {
    const std::string list = RedisCli(port, password).Run({"CLIENT", "LIST"}).Text;
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
}

}  // namespace testsupport
