#pragma once
// The piece of record.cpp that the fuzz target's second implementation of the decoding rules
// shares: how a key finds its member, apart from the grammar.

#include <string_view>

#include "platform/json/record.hpp"

namespace platform::json::detail {

// The member of `record` for `key`: the same bytes first, else equal under simple case folding;
// null when none.
const Target* FindMember(const Target& record, std::string_view key) noexcept;

}  // namespace platform::json::detail
