#include "vk/queue/consumer.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "platform/awaitable.hpp"
#include "platform/http_server/recover.hpp"

namespace vk::queue::detail {

namespace asio = boost::asio;
namespace redis = platform::redis;
using platform::AS_TUPLE;
using platform::Errc;
using platform::Result;

namespace {

// Ids per XACK, per hand-back and per refresh.
constexpr std::size_t BATCH = 100;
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

// The next back-off after a failure: MinBackoff, then doubling up to MaxBackoff, and never
// beyond a quarter of the claim time: after an outage this instance must have acknowledged or
// refreshed what it holds before the claims of the others start again.
Wait grow(Wait& backoff, const Options& options) {
    const Wait most = std::min<Wait>(options.MaxBackoff, options.ClaimIdle / 4);
    backoff = backoff == Wait::zero() ? Wait(options.MinBackoff) : backoff * 2;
    backoff = std::min(backoff, most);
    return backoff;
}

// A wait on a timer of one waiter, for `span` or until a wake. The caller owns the timer (a
// member of the Consumer it holds) and awaits this directly.
asio::awaitable<void> sleepOn(asio::steady_timer& timer, Wait span) {
    timer.expires_after(span);
    co_await timer.async_wait(AS_TUPLE);
}

// The same until a wake alone.
asio::awaitable<void> waitOn(asio::steady_timer& timer) {
    timer.expires_at(Clock::time_point::max());
    co_await timer.async_wait(AS_TUPLE);
}

template <class Ids>
void append(std::vector<std::string_view>& args, const Ids& ids) {
    args.insert(args.end(), ids.begin(), ids.end());
}

// The handler of one entry, then its fate.
asio::awaitable<void> handle(std::shared_ptr<Consumer> consumer, Delivery delivery) {
    const std::string id = delivery.Id;
    Fate fate = Fate::Done;
    bool threw = false;
    try {
        fate = co_await consumer->Handle(std::move(delivery));
    } catch (...) {
        threw = true;
        platform::http::ReportTaskFailure(consumer->S->notes(),
                                          platform::http::FailureText(std::current_exception()),
                                          "a queued event");
    }
    consumer->finished(id, fate, threw);
}

asio::awaitable<void> readLoop(std::shared_ptr<Consumer> c) {
    Shared& s = *c->S;
    bool madeGroup = false;  // by the last refusal: a second in a row is noted and backed off
    while (!c->Stopping) {
        const std::size_t room = c->room();
        if (room == 0) {
            c->ReaderIdle = true;
            co_await waitOn(c->ReaderWake);
            c->ReaderIdle = false;
            continue;
        }
        const std::string count = std::to_string(room);
        const std::array<std::string_view, 11> args{"XREADGROUP", "GROUP", GROUP,   s.Consumer,
                                                    "COUNT",      count,   "BLOCK", c->BlockText,
                                                    "STREAMS",    s.Key,   ">"};
        auto reply = co_await s.Reads.Execute(args);
        if (!reply && reply.error() == Errc::Redis && !madeGroup) {
            // NOGROUP, most likely: no stream yet, Redis lost it (a restart without
            // persistence), or an operator removed the group. Another instance, or an enqueue,
            // may make it first: either way the read is tried again at once.
            madeGroup = true;
            co_await createGroup(s.Commands, s.Key);
            continue;
        }
        madeGroup = false;
        if (reply && reply->Type == redis::Reply::Kind::Nil) {  // nothing came within Block
            c->succeeded();
            continue;
        }
        auto entries = reply ? redis::ReadGroupEntries(std::move(*reply))
                             : Result<std::vector<redis::StreamEntry>>(reply.error());
        if (!entries) {
            c->failed("reading", entries.error());
            if (!c->Stopping) co_await sleepOn(c->ReaderWake, grow(c->ReaderBackoff, s.Opts));
            continue;
        }
        c->succeeded();
        for (auto& entry : *entries) c->take(std::move(entry), 1, false);
    }
    c->Reading = false;
    c->changed();
}

// XACK of the entries handled, and the hand-back of those released, until drained. An id
// leaves the consumer's books only once Redis has taken its command: until then it is sent
// again, and kept fresh by the upkeep, so that no other instance takes it for left behind.
asio::awaitable<void> ackLoop(std::shared_ptr<Consumer> c) {
    Shared& s = *c->S;
    for (;;) {
        std::vector<std::string> acks;
        for (const auto& [id, held] : c->HeldEntries) {
            if (!held.Done) continue;
            acks.push_back(id);
            if (acks.size() == BATCH) break;
        }
        const auto releases = static_cast<std::ptrdiff_t>(std::min(c->Releases.size(), BATCH));
        if (acks.empty() && releases == 0) {
            if (c->drained()) co_return;
            c->AckerIdle = true;
            co_await waitOn(c->AckerWake);
            c->AckerIdle = false;
            continue;
        }
        Result<redis::Reply> sent = redis::Reply{};
        if (!acks.empty()) {
            std::vector<std::string_view> args{"XACK", s.Key, GROUP};
            append(args, acks);
            sent = co_await s.Commands->Execute(args);
            if (sent) {
                for (const auto& id : acks) c->forget(id);
            }
        }
        // An error reply: the group is gone (Redis lost its data, or an operator removed it),
        // and with it what was pending. Asking again would never end.
        const bool refused = !sent && sent.error() == Errc::Redis;
        if (refused) {
            for (const auto& id : acks) c->forget(id);
            sent = redis::Reply{};
        }
        if (sent && releases > 0) {
            // With the claim time as their idle time: the next claim of any instance takes them.
            std::vector<std::string> ids(c->Releases.begin(), c->Releases.begin() + releases);
            std::vector<std::string_view> args{"XCLAIM", s.Key, GROUP, s.Consumer, "0"};
            append(args, ids);
            append(args, std::array<std::string_view, 3>{"IDLE", c->ClaimIdleText, "JUSTID"});
            sent = co_await s.Commands->Execute(args);
            if (sent || sent.error() == Errc::Redis) {
                c->Releases.erase(c->Releases.begin(), c->Releases.begin() + releases);
                if (!sent) sent = redis::Reply{};
            }
        }
        if (!sent) {
            c->failed("acknowledging", sent.error());
            co_await sleepOn(c->AckerWake, grow(c->AckerBackoff, s.Opts));
            continue;
        }
        c->succeeded();
        c->changed();
    }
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

// The figures, the refresh, and (unless stopping) the claims and the removal of stale
// consumers, every upkeep period; after a stop, the refresh alone until nothing is held.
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

}  // namespace

Consumer::Consumer(std::shared_ptr<Shared> shared, asio::any_io_executor executor, Handler handler)
    : S(std::move(shared)),
      Executor(std::move(executor)),
      Handle(std::move(handler)),
      BlockText(std::to_string(S->Opts.Block.count())),
      ClaimIdleText(std::to_string(S->Opts.ClaimIdle.count())),
      ReaderWake(Executor),
      AckerWake(Executor),
      UpkeepWake(Executor),
      DrainedWake(Executor, Clock::time_point::max()) {}

void Consumer::start() {
    Reading = true;
    platform::notes::Sink* const fd = &S->notes();
    const auto self = shared_from_this();
    asio::co_spawn(Executor, readLoop(self),
                   platform::http::ReportEscaped{fd, "the queue's reader"});
    asio::co_spawn(Executor, ackLoop(self),
                   platform::http::ReportEscaped{fd, "the queue's acknowledgements"});
    asio::co_spawn(Executor, upkeepLoop(self),
                   platform::http::ReportEscaped{fd, "the queue's upkeep"});
}

void Consumer::stop() {
    if (Stopping) return;
    Stopping = true;
    ReaderWake.cancel();
    UpkeepWake.cancel();
    changed();
}

void Consumer::abandon() {
    std::vector<std::pair<std::string, bool>> abandoned;  // and whether it is still ours
    for (const auto& [id, held] : HeldEntries) {
        if (!held.Done) abandoned.emplace_back(id, held.Ours);
    }
    for (auto& [id, ours] : abandoned) {
        forget(id);
        // One that another instance claimed meanwhile is that instance's now: a hand-back would
        // take it from there.
        if (ours) Releases.push_back(std::move(id));
    }
    changed();
}

std::size_t Consumer::room() const noexcept {
    const std::size_t held = HeldEntries.size() + Releases.size();
    return held < S->Opts.MaxInWork ? S->Opts.MaxInWork - held : 0;
}

bool Consumer::drained() const noexcept {
    return Stopping && !Reading && HeldEntries.empty() && Releases.empty();
}

bool Consumer::mayClaim() const noexcept {
    return !Failing && (!ResumedAt || Clock::now() - *ResumedAt >= S->Opts.ClaimIdle);
}

Consumer::~Consumer() {
    mutableMeters().InWork.fetch_sub(static_cast<std::int64_t>(HeldEntries.size()),
                                     std::memory_order_relaxed);
}

void Consumer::failed(std::string_view what, const boost::system::error_code& ec) {
    if (ec == Errc::Redis) {
        // Redis answered: it is there, and what this instance holds is not left without word.
        S->note(Note::Refused, std::string("Redis refused ")
                                   .append(what)
                                   .append(" with an error reply; trying again"));
        return;
    }
    if (!Failing) {
        S->note(Note::Unreachable, std::string("Redis failed while ")
                                       .append(what)
                                       .append(" (")
                                       .append(ec.message())
                                       .append("); trying again"));
    }
    Failing = true;
}

void Consumer::succeeded() {
    if (!Failing) return;
    Failing = false;
    ResumedAt = Clock::now();
    ReaderBackoff = AckerBackoff = Wait::zero();
    ReaderWake.cancel();
    AckerWake.cancel();
    S->note(Note::ReachedAgain,
            "Redis answers again; entries left idle are claimed once the claim time has passed "
            "again, so that every live instance can vouch for its own first");
}

void Consumer::take(redis::StreamEntry entry, std::int64_t deliveries, bool claimed) {
    Meters& m = mutableMeters();
    if (HeldEntries.contains(entry.Id)) return;
    if (Stopping) {
        Releases.push_back(std::move(entry.Id));
        changed();
        return;
    }
    if (claimed && deliveries > S->Opts.MaxDeliveries) {
        m.Poisoned.Add();
        S->note(Note::Poisoned, "entry " + entry.Id + " was handed out " +
                                    std::to_string(deliveries) +
                                    " times; acknowledged without handling it again");
        hold(entry.Id, true);
        return;
    }
    auto message =
        entry.Readable ? DecodeEntry(std::move(entry.Fields)) : Result<QueuedMessage>(Errc::Parse);
    if (!message) {
        m.Undecodable.Add();
        S->note(Note::Undecodable,
                "entry " + entry.Id + " is not an event this version reads; acknowledged");
        hold(entry.Id, true);
        return;
    }
    if (claimed) m.Claimed.Add();
    hold(entry.Id, false);
    Delivery delivery{entry.Id, std::move(*message), deliveries, claimed};
    asio::co_spawn(Executor, handle(shared_from_this(), std::move(delivery)),
                   platform::http::ReportEscaped{&S->notes(), "a queued event"});
}

void Consumer::finished(const std::string& id, Fate fate, bool threw) {
    Meters& m = mutableMeters();
    (threw ? m.Failed : fate == Fate::Release ? m.Released : m.Handled).Add();
    const auto it = HeldEntries.find(id);
    if (it == HeldEntries.end()) return;
    if (!threw && fate == Fate::Release) {
        forget(id);
        Releases.push_back(id);
    } else {
        it->second.Done = true;
    }
    changed();
}

void Consumer::hold(const std::string& id, bool done) {
    HeldEntries.emplace(id, Held{Clock::now(), done, true});
    InWork.store(HeldEntries.size(), std::memory_order_relaxed);
    mutableMeters().InWork.fetch_add(1, std::memory_order_relaxed);
    if (done) changed();
}

void Consumer::forget(const std::string& id) {
    if (HeldEntries.erase(id) == 0) return;
    InWork.store(HeldEntries.size(), std::memory_order_relaxed);
    mutableMeters().InWork.fetch_sub(1, std::memory_order_relaxed);
}

void Consumer::changed() {
    if (ReaderIdle) ReaderWake.cancel();
    if (AckerIdle) AckerWake.cancel();
    DrainedWake.cancel();
}

}  // namespace vk::queue::detail
