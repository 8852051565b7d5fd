#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// The completion token of every awaited operation whose failure is an expected outcome (end of
// stream, a reset, a timer cancelled by the race it lost): the error comes back as a value,
// `auto [ec, n] = co_await socket.async_read_some(buffer, AS_TUPLE);`, instead of being thrown.
// Code on a concrete executor type (the HTTP server) spells its own, with the same name.
inline constexpr auto AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace platform
