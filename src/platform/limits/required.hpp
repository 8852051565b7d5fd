#pragma once

#include <initializer_list>
#include <string_view>

#include "platform/limits/limiter.hpp"

namespace platform::limits {

// The limits of these names, for a client that holds them from its construction on (the
// Scryfall client, the VK outbox). A limiter that lacks one of them is a wiring mistake, which
// would make every request of that client fail or go out unpaced: the process stops there, at
// start, with a line on standard error naming `client` and the limits (std::abort).
LimitSet RequireLimits(const Limiter& limiter, std::initializer_list<std::string_view> names,
                       std::string_view client);

}  // namespace platform::limits
