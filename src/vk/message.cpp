#include "vk/message.hpp"

#include <string>
#include <string_view>

#include "platform/http_client/client.hpp"
#include "platform/random.hpp"
#include "platform/text/escape.hpp"
#include "vk/secrets.hpp"

namespace vk {
namespace {

// The messages.send URL: the five parameters in their fixed order, the token as it is, the text
// query-escaped. Holds a credential: never log it.
std::string messageUrl(std::string_view api, std::string_view token, std::int64_t userId,
                       std::string_view message, std::int64_t randomId) {
    std::string url;
    url.reserve(api.size() + token.size() + message.size() * 3 + 96);
    url.append(api).append("/method/messages.send?access_token=").append(token);
    url.append("&peer_id=").append(std::to_string(userId));
    url.append("&message=").append(platform::text::EscapeQuery(message));
    url.append("&v=5.95&random_id=").append(std::to_string(randomId));
    return url;
}

}  // namespace

boost::asio::awaitable<void> Message(const Outbox& outbox, std::int64_t userId,
                                     std::string message) {
    // The top 31 of 63 random bits: 0 to 2^31 - 1, one draw per message.
    const std::int64_t randomId = outbox.Random.Int63() >> 32;
    // The answer is read to its end and dropped, which keeps the connection reusable; what it
    // said, and whether it came at all, changes nothing.
    platform::http::Request request{
        messageUrl(outbox.Api, TOKEN, userId, message, randomId), {}, true};
    co_await outbox.Http.Get(std::move(request));
}

}  // namespace vk
