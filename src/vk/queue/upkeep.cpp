// The upkeep of a Queue's consumer: the stream's figures, the refresh of what this instance
// holds, the claims of what others left idle, and the removal of consumers stopped long ago.
#include "vk/queue/consumer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>

namespace vk::queue::detail {

namespace asio = boost::asio;
namespace redis = platform::redis;
using platform::Errc;
using platform::Result;

namespace {

// The upkeep runs every quarter of the claim time, at most this far apart (the figures' age).
constexpr std::chrono::milliseconds MAX_UPKEEP_PERIOD{5'000};
constexpr std::chrono::minutes FORGET_EVERY{10};

// KEYS[1]: the stream. ARGV: the group, this consumer, then ids. Of the ids, those still
// pending for this consumer get their idle time reset (XCLAIM ... JUSTID, which leaves their
// delivery count alone); the answer lists them. The others were acknowledged, or claimed by an
// instance that took us for dead: a bare XCLAIM would take those back.
constexpr std::string_view REFRESH = R"lua(
local claim = {'XCLAIM', KEYS[1], ARGV[1], ARGV[2], '0'}
local mine = {}
for i = 3, #ARGV do
  local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[i], ARGV[i], 1, ARGV[2])
  if #p == 1 then
    mine[#mine + 1] = ARGV[i]
    claim[#claim + 1] = ARGV[i]
  end
end
if #mine > 0 then
  claim[#claim + 1] = 'JUSTID'
  redis.call(unpack(claim))
end
return mine
)lua";

// KEYS[1]: the stream. ARGV: the group, the idle time in ms, this consumer. Removes the group's
// consumers that hold nothing pending and have been idle that long, this one aside, checking and
// removing in one step (removing a consumer drops what it holds). Answers how many went.
constexpr std::string_view FORGET = R"lua(
local gone = 0
for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', KEYS[1], ARGV[1])) do
  local f = {}
  for i = 1, #c, 2 do f[c[i]] = c[i + 1] end
  if f['pending'] == 0 and f['idle'] >= tonumber(ARGV[2]) and f['name'] ~= ARGV[3] then
    redis.call('XGROUP', 'DELCONSUMER', KEYS[1], ARGV[1], f['name'])
    gone = gone + 1
  end
end
return gone
)lua";

using Wait = Clock::duration;

Wait upkeepPeriod(const Options& options) {
    return std::clamp<Wait>(options.ClaimIdle / 4, std::chrono::milliseconds(1), MAX_UPKEEP_PERIOD);
}

// The stream's figures: XLEN, and the group's pending entries and lag from XINFO GROUPS.
asio::awaitable<void> look(std::shared_ptr<Consumer> c) {
    Shared& s = *c->S;
    Meters& m = mutableMeters();
    const std::array<std::string_view, 2> xlen{"XLEN", s.Key};
    const auto length = co_await s.Commands->Execute(xlen);
    if (!length || length->Type != redis::Reply::Kind::Integer) {
        s.Backlog.store(-1, std::memory_order_relaxed);  // a stale one must not refuse events
        c->failed("looking at the stream", length ? Errc::Parse : length.error());
        co_return;
    }
    const std::array<std::string_view, 3> xinfo{"XINFO", "GROUPS", s.Key};
    const auto groups = co_await s.Commands->Execute(xinfo);
    // No stream (an error reply): nothing pending or waiting. No group: nothing pending, and
    // what waits is unknown.
    std::int64_t pending = 0;
    std::int64_t waiting = groups ? -1 : 0;
    if (!groups && groups.error() != Errc::Redis) {
        s.Backlog.store(-1, std::memory_order_relaxed);
        c->failed("looking at the stream", groups.error());
        co_return;
    }
    if (groups) {
        for (const auto& group : groups->Elements) {
            const auto* name = redis::FieldOf(group, "name");
            if (name == nullptr || name->Text != GROUP) continue;
            const auto* count = redis::FieldOf(group, "pending");
            const auto* lag = redis::FieldOf(group, "lag");
            using Kind = redis::Reply::Kind;
            if (count != nullptr && count->Type == Kind::Integer) pending = count->Integer;
            if (lag != nullptr && lag->Type == Kind::Integer) waiting = lag->Integer;
        }
    }
    m.Length.store(length->Integer, std::memory_order_relaxed);
    m.Pending.store(pending, std::memory_order_relaxed);
    m.Waiting.store(waiting, std::memory_order_relaxed);
    s.Backlog.store(pending + std::max<std::int64_t>(waiting, 0), std::memory_order_relaxed);
    c->succeeded();
}

// Resets the idle time of what this instance has held for a quarter of the claim time, so
// that a reply that takes longer than the claim time (a queue at Scryfall's pace, VK's resends)
// is not claimed by another instance while it is being sent.
asio::awaitable<void> refresh(std::shared_ptr<Consumer> c) {
    Shared& s = *c->S;
    const auto due = Clock::now() - s.Opts.ClaimIdle / 4;
    std::vector<std::string> ids;
    for (const auto& [id, held] : c->HeldEntries) {
        if (!held.Ours || held.Touched > due) continue;
        ids.push_back(id);
        if (ids.size() == BATCH) break;
    }
    if (ids.empty()) co_return;
    std::vector<std::string_view> args{"EVAL", REFRESH, "1", s.Key, GROUP, s.Consumer};
    append(args, ids);
    const auto reply = co_await s.Commands->Execute(args);
    if (!reply) {
        // An error reply: no group any more, so nothing of ours for anyone to claim either.
        if (reply.error() != Errc::Redis)
            c->failed("refreshing the entries in work", reply.error());
        co_return;
    }
    c->succeeded();
    std::set<std::string_view> kept;
    for (const auto& id : reply->Elements) kept.insert(id.Text);
    const auto now = Clock::now();
    for (const auto& id : ids) {
        const auto it = c->HeldEntries.find(id);
        if (it == c->HeldEntries.end()) continue;
        if (kept.contains(id)) {
            it->second.Touched = now;
        } else if (!it->second.Done) {
            it->second.Ours = false;
            s.note(Note::TakenOver,
                   "entry " + id +
                       " is no longer pending here (claimed by another instance, or Redis lost "
                       "it) while its reply is under way; its random_id keeps VK from taking it "
                       "twice");
        }
    }
}

// One XAUTOCLAIM of entries idle for the claim time, as many as there is room for, from where
// the previous one ended; then their delivery counts (XPENDING), for the poison bound.
asio::awaitable<void> claim(std::shared_ptr<Consumer> c) {
    Shared& s = *c->S;
    const std::size_t room = c->room();
    if (room == 0) co_return;
    const std::string count = std::to_string(room);
    const std::array<std::string_view, 8> args{"XAUTOCLAIM",     s.Key,     GROUP,   s.Consumer,
                                               c->ClaimIdleText, c->Cursor, "COUNT", count};
    auto reply = co_await s.Commands->Execute(args);
    auto claimed = reply ? redis::AutoClaimReply(std::move(*reply))
                         : Result<redis::AutoClaimed>(reply.error());
    if (!claimed) {
        // An error reply: no group yet (the reader makes it), so nothing to claim either.
        if (claimed.error() != Errc::Redis) c->failed("claiming", claimed.error());
        co_return;
    }
    c->succeeded();
    c->Cursor = std::move(claimed->Next);
    // Removed from the pending list by the claim itself. One of ours is being handled here.
    std::size_t lost = 0;
    for (const auto& id : claimed->Deleted) lost += c->HeldEntries.contains(id) ? 0u : 1u;
    if (lost > 0) {
        mutableMeters().Trimmed.Add(lost);
        s.note(Note::Trimmed,
               "entries that were pending when the length bound trimmed them, found by a claim: " +
                   std::to_string(lost) + "; their events are lost");
    }
    if (claimed->Entries.empty()) co_return;

    // Our own entries in the range are listed too.
    const std::string rows = std::to_string(claimed->Entries.size() + c->HeldEntries.size());
    const std::array<std::string_view, 7> range{
        "XPENDING", s.Key,     GROUP, claimed->Entries.front().Id, claimed->Entries.back().Id,
        rows,       s.Consumer};
    const auto pending = co_await s.Commands->Execute(range);
    std::map<std::string, std::int64_t, std::less<>> deliveries;
    if (pending) {
        if (const auto listed = redis::PendingEntries(*pending)) {
            for (const auto& row : *listed) deliveries.emplace(row.Id, row.Deliveries);
        }
    }
    for (auto& entry : claimed->Entries) {
        const auto it = deliveries.find(entry.Id);
        c->take(std::move(entry), it == deliveries.end() ? 0 : it->second, true);
    }
}

asio::awaitable<void> forgetConsumers(std::shared_ptr<Consumer> c) {
    Shared& s = *c->S;
    const std::string after = std::to_string(s.Opts.ForgetConsumersAfter.count());
    const std::array<std::string_view, 7> args{"EVAL", FORGET, "1",       s.Key,
                                               GROUP,  after,  s.Consumer};
    const auto reply = co_await s.Commands->Execute(args);
    // An error reply: no stream or no group yet, so no one to forget either.
    if (!reply && reply.error() != Errc::Redis) {
        c->failed("removing stale consumers", reply.error());
        co_return;
    }
    c->ForgetDue = Clock::now() + FORGET_EVERY;
}

}  // namespace

asio::awaitable<void> upkeepLoop(std::shared_ptr<Consumer> c) {
    const Wait period = upkeepPeriod(c->S->Opts);
    for (;;) {
        if (c->Stopping && c->HeldEntries.empty()) co_return;
        co_await look(c);
        co_await refresh(c);
        if (!c->Stopping && c->mayClaim()) co_await claim(c);
        if (!c->Stopping && Clock::now() >= c->ForgetDue) co_await forgetConsumers(c);
        co_await sleepOn(c->UpkeepWake, period);
    }
}

}  // namespace vk::queue::detail
