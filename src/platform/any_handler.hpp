#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>

namespace platform {

// asio::any_completion_handler with a move assignment that works. Boost 1.81's passes `other` as
// an lvalue to its own converting constructor, which wraps the handler inside itself without end
// (a stack overflow). For the HTTP client, which keeps its waiters' handlers in containers.
template <class Signature>
class AnyHandler {
public:
    AnyHandler() = default;

    // The constraint keeps this from hiding the move constructor (clang-tidy 14 cannot tell).
    template <class Handler>
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
    requires(!std::is_same_v<std::decay_t<Handler>, AnyHandler>) explicit AnyHandler(
        Handler&& handler)
        : handler_(std::forward<Handler>(handler)) {}

    AnyHandler(AnyHandler&& other) noexcept = default;  // any_completion_handler's move: sound

    AnyHandler& operator=(AnyHandler&& other) noexcept {
        boost::asio::any_completion_handler<Signature> taken(std::move(other.handler_));
        handler_.swap(taken);
        return *this;
    }

    explicit operator bool() const noexcept { return static_cast<bool>(handler_); }

    template <class... Args>
    void operator()(Args&&... args) && {
        std::move(handler_)(std::forward<Args>(args)...);
    }

private:
    boost::asio::any_completion_handler<Signature> handler_;
};

}  // namespace platform
