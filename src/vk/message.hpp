#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace platform {
class Random;
namespace http {
class Client;
}
}  // namespace platform

namespace vk {

// Where and how messages go out. The references are to process-lifetime objects that main builds
// before serving and destroys after the loops have stopped.
struct Outbox {
    platform::http::Client& Http;
    platform::Random& Random;
    std::string Api;  // scheme and host, no trailing "/": VK_API, or a fake's origin
};

// Sends `message` to the conversation `userId` with messages.send, authorised by TOKEN, and
// returns once the answer has been read to its end or the request has failed. Nothing of either
// is examined or reported: a failure loses the text silently. Takes the Outbox by reference: the
// caller co_awaits it directly, and it outlives the call.
boost::asio::awaitable<void> Message(const Outbox& outbox, std::int64_t userId,
                                     std::string message);

}  // namespace vk
