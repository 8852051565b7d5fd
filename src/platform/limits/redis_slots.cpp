#include "platform/limits/redis_slots.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/awaitable.hpp"
#include "platform/errors.hpp"
#include "platform/limits/redis_script_internal.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/notes/sink.hpp"
#include "platform/redis/client.hpp"

namespace platform::limits {

namespace asio = boost::asio;
using detail::Answer;

namespace {

// One series per limit name, registered the first time any source in the process sees the
// name and kept for the process's life, as the registry keeps every series it was given.
const metrics::Counter& fallbacks(std::string_view limit) {
    struct Counters {
        std::mutex Mutex;
        std::map<std::string, std::unique_ptr<metrics::Counter>, std::less<>> ByLimit;
    };
    // Never destroyed: loops may still count while the process exits.
    static auto* const counters = new Counters;
    std::lock_guard lock(counters->Mutex);
    auto it = counters->ByLimit.find(limit);
    if (it == counters->ByLimit.end()) {
        auto counter = std::make_unique<metrics::Counter>(
            "cardbot_limit_fallbacks_total",
            "Turns of a shared limit that took a slot of this instance's own, because Redis did "
            "not answer in time or failed.",
            metrics::Labels{{"limit", limit}});
        it = counters->ByLimit.emplace(std::string(limit), std::move(counter)).first;
    }
    return *it->second;
}

// The notes of shared pacing falling back and resuming, throttled by the source's own state
// (RedisSlotsOptions::NoteEvery), so the sink lets every one through.
constexpr notes::Source PACING_NOTES{"[cardbot-limits]", {}};

// What a reservation sends: the script's KEYS and ARGV, the holds and cuts of the pace among
// them, and the furthest ahead its slot may be.
struct Request {
    std::vector<std::string> Args;  // numkeys, KEYS, ARGV
    std::vector<std::pair<std::string, Clock::time_point>> Holds;
    std::vector<std::pair<std::string, Clock::time_point>> Slows;  // the refused turns
    std::size_t Claimed = 0;
    Clock::duration Cap{};
};

// One command and the turn waiting for it, on the turn's executor: the command's completion
// and the turn's wake-up run on its one thread and need no lock.
struct Pending {
    Pending(const asio::any_io_executor& executor, std::shared_ptr<Clock> clock) {
        Bound.emplace(executor, std::move(clock));
    }
    // AnswerWithin; cancelled when the answer is in, let go once the turn has gone on (the
    // command may run on for seconds: a clock that keeps its timers need not keep this one).
    std::optional<Timer> Bound;
    std::optional<Result<Answer>> Outcome;
    bool Abandoned = false;  // the turn went on without it
    bool Stalled = false;    // ... because it missed its bound: counted in State::Stalled
};

std::string seconds(Clock::duration span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

}  // namespace

struct RedisSlots::State {
    State(std::shared_ptr<const redis::Client> redis, RedisSlotsOptions options)
        : Redis(std::move(redis)),
          Options(std::move(options)),
          Local(Options.Time),
          Throttle(Options.NoteEvery) {}

    const std::shared_ptr<const redis::Client> Redis;
    const RedisSlotsOptions Options;
    LocalSlots Local;

    // What one turn does, decided under the lock.
    struct Plan {
        enum Kind {
            Share,  // sends Sent and waits for its slot
            Fail,   // a command is stalled: a local slot, counted as a failure
            Alone,  // not sharing: a local slot, and Sent (if any) to see whether Redis answers
        } What = Share;
        std::optional<Request> Sent;
        std::optional<std::string> Note;  // a note held back earlier, to write now
    };

    Plan plan(const std::vector<SlotClaim>& claims) {
        std::lock_guard lock(mutex_);
        Plan out;
        out.Note = noteLocked(false);
        if (sharing_) {
            out.What = stalled_ > 0 ? Plan::Fail : Plan::Share;
        } else {
            out.What = Plan::Alone;
            if (probing_ || stalled_ > 0) return out;
            probing_ = true;
        }
        if (out.What != Plan::Fail) out.Sent = requestLocked(claims);
        return out;
    }

    // Redis gave a slot in time: this process's part of each limit, for the turns that may have
    // to go local later, the holds and cuts it has had, and the paces of the claim's limits as
    // every instance's turns have made them.
    std::optional<std::string> shared(const std::vector<SlotClaim>& claims, Clock::time_point slot,
                                      const Request& sent, const Answer& answer) {
        auto note = answered(sent);
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < claims.size(); ++i) {
            const auto& claim = claims[i];
            Local.Hold(claim.Name, slot + answer.Paces[i]);
            // A change of this process's that Redis has not had yet would be undone.
            if (!slows_.contains(claim.Name) && !eases_.contains(claim.Name)) {
                Local.Adopt(claim.Name, claim.Interval, answer.Paces[i]);
            }
        }
        return note;
    }

    // Redis answered a command whose slot is not used (the turn went local without waiting).
    std::optional<std::string> answered(const Request& sent) {
        std::lock_guard lock(mutex_);
        for (const auto& [name, until] : sent.Holds) {
            // Unless a longer hold came meanwhile, which is still to go.
            if (const auto it = holds_.find(name); it != holds_.end() && it->second == until) {
                holds_.erase(it);
            }
        }
        for (const auto& [name, turn] : sent.Slows) {
            if (const auto it = slows_.find(name); it != slows_.end() && it->second == turn) {
                slows_.erase(it);
            }
        }
        if (sharing_) {
            failures_ = 0;
            return std::nullopt;
        }
        if (++answers_ < Options.ShareAfter) return std::nullopt;
        sharing_ = true;
        failures_ = 0;
        return noteLocked(true);
    }

    // A turn found Redis failing or silent (`why` completes "Redis ..."); with `atOnce`, a fault
    // that will not heal by itself, turns stop being shared without waiting for more.
    std::optional<std::string> failed(std::string why, bool atOnce = false) {
        std::lock_guard lock(mutex_);
        why_ = std::move(why);
        if (!sharing_) {
            answers_ = 0;
            return std::nullopt;
        }
        const auto now = Options.Time->Now();
        if (failures_++ == 0) failingSince_ = now;
        if (!atOnce && failures_ < Options.FallAfter && now - failingSince_ < Options.FallWithin) {
            return std::nullopt;
        }
        sharing_ = false;
        answers_ = 0;
        return noteLocked(true);
    }

    // The answer to a command that was sent only to learn whether Redis answers again.
    void probed(const Request& sent, std::exception_ptr failure, const Result<Answer>& answer) {
        {
            std::lock_guard lock(mutex_);
            probing_ = false;
        }
        if (failure || !answer) {
            write(failed(failure ? std::string("failed")
                                 : "failed (" + answer.error().message() + ")"));
        } else if (answer->Delay > sent.Cap) {
            write(failed(beyond(answer->Delay, sent.Cap), true));
        } else {
            write(answered(sent));
        }
    }

    // Why a slot `delay` ahead is refused.
    static std::string beyond(Clock::duration delay, Clock::duration cap) {
        return "gave a slot " + seconds(delay) + " ahead, further than any slot can be (" +
               seconds(cap) + ")";
    }

    asio::awaitable<Clock::time_point> local(std::vector<SlotClaim> claims) {
        for (const auto& claim : claims) fallbacks(claim.Name).Add();
        co_return co_await Local.Reserve(std::move(claims));
    }

    void settled() {
        std::lock_guard lock(mutex_);
        --stalled_;
    }

    void stalled() {
        std::lock_guard lock(mutex_);
        ++stalled_;
    }

    void hold(std::string_view name, Clock::time_point until) {
        Local.Hold(name, until);
        std::lock_guard lock(mutex_);
        auto& held = holds_[std::string(name)];
        held = std::max(held, until);
    }

    // A cut of this process's pace goes to Redis with the next reservation, and stays until
    // Redis has had it; the script cuts once for any number of instances' refusals of a burst.
    bool slow(std::string_view name, Clock::duration interval, Clock::time_point turn) {
        if (!Local.Slow(name, interval, turn)) return false;
        std::lock_guard lock(mutex_);
        intervals_.insert_or_assign(std::string(name), interval);
        auto& refused = slows_[std::string(name)];
        refused = std::max(refused, turn);
        return true;
    }

    // Eases go with the next reservation once: sent twice (by two reservations under way at
    // once) they would count twice, and lost with a command that failed they only make the pace
    // creep back a little later.
    void ease(std::string_view name, Clock::duration interval) {
        if (Local.Pace(name, interval) <= interval) return;
        Local.Ease(name, interval);
        std::lock_guard lock(mutex_);
        intervals_.insert_or_assign(std::string(name), interval);
        ++eases_[std::string(name)];
    }

    // Every note of shared pacing goes out here, whole, one line each.
    void write(const std::optional<std::string>& note) const {
        if (note) notes::OrStandardError(Options.Notes).Write(PACING_NOTES, *note);
    }

private:
    // Under the lock, here and below.
    Request requestLocked(const std::vector<SlotClaim>& claims) {
        const auto now = Options.Time->Now();
        std::erase_if(holds_, [now](const auto& hold) { return hold.second <= now; });
        // One entry per limit: those of the claim first, in its order, then those with a hold or
        // a change of pace to pass on.
        using Entry = detail::ScriptEntry;
        std::vector<Entry> entries;
        for (const auto& claim : claims) {
            intervals_.insert_or_assign(std::string(claim.Name), claim.Interval);
            entries.push_back({claim.Name, claim.Interval, {}, {}, 0});
        }
        const auto entryOf = [&](std::string_view name) -> Entry& {
            for (auto& entry : entries) {
                if (entry.Name == name) return entry;
            }
            const auto it = intervals_.find(name);
            const auto interval = it == intervals_.end() ? Clock::duration::zero() : it->second;
            entries.push_back({name, interval, {}, {}, 0});
            return entries.back();
        };
        const auto until = [](Entry& entry, Clock::time_point at) {
            entry.Until = std::max(entry.Until.value_or(at), at);
        };
        // This instance's own next free slot of each claimed limit goes as a hold on it too.
        // The Limiter never lets a turn go before it, and after turns this instance paced
        // itself, or a restart that lost the limit's key, Redis would not know of it: the slot
        // it gave would then be pushed later here unseen, next to the slot of another instance.
        for (const auto& claim : claims) {
            if (const auto next = Local.NextFree(claim.Name); next && *next > now) {
                until(entryOf(claim.Name), *next);
            }
        }
        Request out;
        out.Claimed = claims.size();
        for (const auto& [name, at] : holds_) {
            until(entryOf(name), at);
            out.Holds.emplace_back(name, at);
        }
        for (const auto& [name, turn] : slows_) {
            entryOf(name).Refused = turn;
            out.Slows.emplace_back(name, turn);
        }
        for (const auto& [name, eases] : eases_) entryOf(name).Eases = eases;
        eases_.clear();

        out.Args = detail::scriptArgs(entries, claims.size(), now, Options.LongestHold);
        for (const auto& claim : claims) {
            out.Cap = std::max(out.Cap, detail::slowestCapOf(Options.LongestHold, claim.Interval));
        }
        return out;
    }

    // The note to write now, if any: on a change (`changed`), or for one whose note was held
    // back. At most one note of each kind per NoteEvery; one held back is made good, once that
    // span is over, by a note of the state then, which says how many changes went unnoted.
    std::optional<std::string> noteLocked(bool changed) {
        if (changed) {
            unnoted_ = true;
        } else if (!unnoted_) {
            return std::nullopt;
        }
        if (!Throttle.Admit(sharing_ ? 1 : 0, Options.Time->Now())) {
            if (changed) ++heldBack_;
            return std::nullopt;
        }
        unnoted_ = false;
        std::string text = sharing_ ? "shared pacing: Redis answers again; turns are shared with "
                                      "the other instances again"
                                    : "shared pacing: Redis " + why_ +
                                          "; this instance paces its own turns until it answers";
        if (heldBack_ > 0) {
            text += " (" + std::to_string(heldBack_) + " changes since the last note not noted)";
            heldBack_ = 0;
        }
        return text;
    }

    std::mutex mutex_;
    bool sharing_ = true;  // turns take their slots from Redis; so too before the first
    int failures_ = 0;     // sharing: turns in a row that found Redis failing or silent
    Clock::time_point failingSince_{};  // ... the first of them
    int answers_ = 0;                   // not sharing: answers in a row
    bool probing_ = false;              // not sharing: a command is under way to learn whether
                                        // Redis answers
    std::size_t stalled_ = 0;           // commands past their bound and still under way
    std::string why_;                   // the latest failure, as a note says it
    // Holds not yet known to have reached Redis, by limit.
    std::map<std::string, Clock::time_point, std::less<>> holds_;
    // Cuts of the pace not yet known to have reached Redis (the latest refused turn that cut
    // this process's pace), and requests taken whose eases are still to go, by limit.
    std::map<std::string, Clock::time_point, std::less<>> slows_;
    std::map<std::string, std::uint64_t, std::less<>> eases_;
    // The interval of every limit claimed or paced so far, for the caps of its holds and its
    // pace.
    std::map<std::string, Clock::duration, std::less<>> intervals_;
    notes::Throttle Throttle;     // keys: 0 stopped sharing, 1 shared again
    bool unnoted_ = false;        // the state changed since a note last said what it is
    std::uint64_t heldBack_ = 0;  // changes whose notes were held back since the last note
};

RedisSlots::RedisSlots(std::shared_ptr<const redis::Client> redis, RedisSlotsOptions options)
    : SlotSource(options.Time), state_(std::make_shared<State>(std::move(redis), options)) {}

RedisSlots::~RedisSlots() = default;

asio::awaitable<Clock::time_point> RedisSlots::Reserve(std::vector<SlotClaim> claims) {
    if (claims.empty()) co_return Time()->Now();
    // Registered before the first fallback, so that the series shows 0 until then.
    for (const auto& claim : claims) fallbacks(claim.Name);
    auto plan = state_->plan(claims);
    state_->write(plan.Note);
    const auto executor = co_await asio::this_coro::executor;
    if (plan.What == State::Plan::Alone) {
        if (plan.Sent) {
            auto onAnswer = [state = state_, sent = *plan.Sent](std::exception_ptr failure,
                                                                Result<Answer> answer) {
                state->probed(sent, failure, answer);
            };
            asio::co_spawn(
                executor,
                detail::runScript(state_->Redis, Time(), plan.Sent->Args, plan.Sent->Claimed),
                std::move(onAnswer));
        }
        co_return co_await state_->local(std::move(claims));
    }
    if (plan.What == State::Plan::Fail) {
        state_->write(state_->failed("is not answering"));
        co_return co_await state_->local(std::move(claims));
    }

    const auto pending = std::make_shared<Pending>(executor, Time());
    pending->Bound->ExpiresAfter(state_->Options.AnswerWithin);
    auto onAnswer = [state = state_, pending](std::exception_ptr failure, Result<Answer> answer) {
        if (pending->Abandoned) {
            if (pending->Stalled) state->settled();
            return;
        }
        // Only an allocation can throw in there; the turn then goes local like any failure.
        pending->Outcome = failure ? Result<Answer>(Errc::Exhausted) : std::move(answer);
        pending->Bound->Cancel();
    };
    asio::co_spawn(executor,
                   detail::runScript(state_->Redis, Time(), plan.Sent->Args, plan.Sent->Claimed),
                   std::move(onAnswer));
    co_await pending->Bound->AsyncWait(AS_TUPLE);
    pending->Bound.reset();

    if (!pending->Outcome) {
        pending->Abandoned = true;
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        // The caller was cancelled, which says nothing about Redis. The Limiter drops this slot.
        if (cancelled != asio::cancellation_type::none) {
            co_return co_await state_->Local.Reserve(std::move(claims));
        }
        pending->Stalled = true;
        state_->stalled();
        const auto bound = std::to_string(state_->Options.AnswerWithin.count());
        state_->write(state_->failed("did not answer within " + bound + " ms"));
        co_return co_await state_->local(std::move(claims));
    }
    const auto& outcome = *pending->Outcome;
    if (!outcome) {
        state_->write(state_->failed("failed (" + outcome.error().message() + ")"));
        co_return co_await state_->local(std::move(claims));
    }
    if (outcome->Delay > plan.Sent->Cap) {
        // Waiting for it would stall this instance for as long, and every other one with it.
        state_->write(state_->failed(State::beyond(outcome->Delay, plan.Sent->Cap), true));
        co_return co_await state_->local(std::move(claims));
    }
    const auto slot = outcome->At + outcome->Delay;
    state_->write(state_->shared(claims, slot, *plan.Sent, *outcome));
    co_return slot;
}

void RedisSlots::Hold(std::string_view name, Clock::time_point until) { state_->hold(name, until); }

Clock::duration RedisSlots::Pace(std::string_view name, Clock::duration interval) {
    return state_->Local.Pace(name, interval);
}

bool RedisSlots::Slow(std::string_view name, Clock::duration interval, Clock::time_point turn) {
    return state_->slow(name, interval, turn);
}

void RedisSlots::Ease(std::string_view name, Clock::duration interval) {
    state_->ease(name, interval);
}

std::shared_ptr<SlotSource> MakeSlots(std::shared_ptr<const redis::Client> shared,
                                      RedisSlotsOptions options) {
    if (!shared) return std::make_shared<LocalSlots>(options.Time);
    return std::make_shared<RedisSlots>(std::move(shared), options);
}

}  // namespace platform::limits
