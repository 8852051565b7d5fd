#pragma once
// The piece of record.cpp that the fuzz target's second implementation of the decoding rules
// shares: how a key finds its member, apart from the grammar.

#include <cstddef>
#include <string_view>

#include "platform/json/record.hpp"

namespace platform::json::detail {

// The member of `record` (a Record, or a Records target's element) whose key is `key`, under
// simple case folding; null when none.
const Target* FindFoldedMember(const Target& record, std::string_view key) noexcept;

// The member of `record` for `key`: the same bytes first, else (unless `exactKeys`) equal under
// simple case folding; null when none. The first search is inline: it is the one every key of a
// body goes through.
inline const Target* FindMember(const Target& record, std::string_view key,
                                bool exactKeys) noexcept {
    const Member* members = record.members();
    for (std::size_t i = 0; i < record.memberCount(); ++i) {
        const std::string_view m = members[i].Key;
        if (m.size() == key.size() && (m.empty() || m[0] == key[0]) && m == key) {
            return &members[i].Value;
        }
    }
    return exactKeys ? nullptr : FindFoldedMember(record, key);
}

}  // namespace platform::json::detail
