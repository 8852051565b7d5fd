#pragma once
// Pieces of record.cpp that the fuzz target's second implementation of the decoding rules
// shares: what each string and key goes through, apart from the grammar.

#include <string>
#include <string_view>

#include "platform/json/record.hpp"

namespace platform::json::detail {

// Replaces every byte that is not part of a valid UTF-8 sequence (RFC 3629) by U+FFFD.
void MendUtf8(std::string& s);

// The member of `record` for `key`: the same bytes first, else equal under simple case folding;
// null when none.
const Target* FindMember(const Target& record, std::string_view key) noexcept;

}  // namespace platform::json::detail
