#include "vk/queue/consumer.hpp"

#include <algorithm>
#include <array>
#include <exception>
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

using Wait = Clock::duration;

// The next back-off after a failure: MinBackoff, then doubling up to MaxBackoff, and never
// beyond a quarter of the claim time: after an outage this instance must have acknowledged or
// refreshed what it holds before the claims of the others start again.
Wait grow(Wait& backoff, const Options& options) {
    const Wait most = std::min<Wait>(options.MaxBackoff, options.ClaimIdle / 4);
    backoff = backoff == Wait::zero() ? Wait(options.MinBackoff) : backoff * 2;
    backoff = std::min(backoff, most);
    return backoff;
}

// The same until a wake alone.
asio::awaitable<void> waitOn(asio::steady_timer& timer) {
    timer.expires_at(Clock::time_point::max());
    co_await timer.async_wait(AS_TUPLE);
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

}  // namespace

asio::awaitable<void> sleepOn(asio::steady_timer& timer, Clock::duration span) {
    timer.expires_after(span);
    co_await timer.async_wait(AS_TUPLE);
}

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
