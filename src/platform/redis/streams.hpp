#pragma once

// The replies of Redis's stream commands as values, and the options of a client that serves
// blocking reads. Pure functions over Reply: no I/O here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/reply.hpp"

namespace platform::redis {

// One entry of a stream: its id ("<ms>-<seq>") and its field-value pairs in their order, each
// byte for byte. Readable is false when the server sent the id with something else than pairs
// of strings (a nil for an entry deleted meanwhile, an odd count): the entry is then known by
// its id alone, and Fields is empty.
struct StreamEntry {
    std::string Id;
    std::vector<std::pair<std::string, std::string>> Fields;
    bool Readable = true;

    bool operator==(const StreamEntry&) const = default;
};

// The entries of XREADGROUP ... STREAMS <one key> <id>: [[key, [[id, [field, value, ...]], ...]]].
// Parse when the reply has another shape or an entry has no id. (No entry within BLOCK is a nil
// reply, a Reply of Kind::Nil that the caller looks for first.)
Result<std::vector<StreamEntry>> ReadGroupEntries(Reply reply);

// What XAUTOCLAIM gives (Redis 7): where the next call starts, the entries now this consumer's,
// and the ids of pending entries that the stream no longer holds (trimmed or deleted), which
// the server has just removed from the group's pending list.
struct AutoClaimed {
    std::string Next;  // "0-0" once the whole pending list has been scanned
    std::vector<StreamEntry> Entries;
    std::vector<std::string> Deleted;
};

// Parse when the reply is not [next, [entries...], [ids...]] (Redis 6.2 sends no third element:
// then Deleted is empty).
Result<AutoClaimed> AutoClaimReply(Reply reply);

// One row of XPENDING's extended form (XPENDING key group [IDLE ms] start end count [consumer]).
struct PendingEntry {
    std::string Id;
    std::string Consumer;
    std::int64_t IdleMs = 0;
    std::int64_t Deliveries = 0;  // times it was read or claimed, the first read included
};

// Parse when the reply is not an array of [id, consumer, idle, deliveries].
Result<std::vector<PendingEntry>> PendingEntries(const Reply& reply);

// The value named `name` in a flat array of name-value pairs (each group or consumer of XINFO
// GROUPS and XINFO CONSUMERS); null when the reply is no array or has no such name.
const Reply* FieldOf(const Reply& pairs, std::string_view name) noexcept;

// `options` for a client that serves one blocking read at a time per io_context (XREADGROUP ...
// BLOCK `block`), so that the read waits on a connection of its own and never on one that other
// commands could use: one connection per io_context, and a read time-out that `block` does not
// use up. Everything else (address, TLS, AUTH, SELECT, back-off) stays as given.
Options ForBlockingReads(Options options, std::chrono::milliseconds block);

}  // namespace platform::redis
