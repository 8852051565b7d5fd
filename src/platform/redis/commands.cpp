/*
 * Each function builds an argument array of views, awaits one Execute, passes its error on
 * unchanged and maps the reply's kind to a plain value.
 */
#include "platform/redis/commands.hpp"

#include <array>
#include <utility>

namespace platform::redis {

boost::asio::awaitable<Result<std::optional<std::string>>> Get(const Client& client,
                                                               std::string key) {
    // Built before the co_await: g++ 12 miscompiles a braced list inside the awaited expression.
    const std::array<std::string_view, 2> args{"get", key};
    auto reply = co_await client.Execute(args);
    if (!reply) co_return reply.error();
    // Tested before the String check, which would otherwise turn an absent key into Errc::Redis.
    if (reply->Type == Reply::Kind::Nil) co_return std::nullopt;
    if (reply->Type != Reply::Kind::String) co_return Errc::Redis;
    co_return std::move(reply->Text);
}

boost::asio::awaitable<Result<bool>> SetIfAbsent(const Client& client, std::string key,
                                                 std::string value, std::chrono::seconds ttl) {
    // A named local because args holds only views: 90s becomes "90", and that text must live until
    // Execute has copied it.
    const std::string seconds = std::to_string(ttl.count());
    const std::array<std::string_view, 6> args{"set", key, value, "nx", "ex", seconds};
    const auto reply = co_await client.Execute(args);
    // In place: an error_code also reads as a bool.
    if (!reply) co_return Result<bool>(boost::system::in_place_error, reply.error());
    if (reply->Type == Reply::Kind::Nil) co_return false;
    if (reply->Type == Reply::Kind::Status && reply->Text == "OK") co_return true;
    // A string, or a status other than "OK", ends here, so true is given only for a confirmed
    // write.
    co_return Errc::Parse;
}

}  // namespace platform::redis
