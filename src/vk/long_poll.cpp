#include "vk/long_poll.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http_client/client.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/notes/sink.hpp"
#include "platform/redis/client.hpp"
#include "vk/long_poll_internal.hpp"
#include "vk/note_text.hpp"

namespace vk {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::metrics::Counter;
using Clock = std::chrono::steady_clock;
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

const platform::http::RequestMetrics LONG_POLL_REQUESTS("vk_longpoll");

const Counter POLLS("cardbot_longpoll_polls_total",
                    "Answers of VK's Long Poll server that were read: a batch, or a failed code.");
const Counter UPDATES("cardbot_longpoll_updates_total",
                      "Updates from VK's Long Poll server handed to work.");

constexpr const char* FAILED = "cardbot_longpoll_failed_total";
constexpr const char* FAILED_HELP =
    "Long Poll answers of \"failed\", by code: 1 VK no longer held the events from the kept "
    "position (some may be lost), 2 the key expired, 3 VK lost the events' information.";
const std::array<Counter, 4> FAILED_CODES = {Counter(FAILED, FAILED_HELP, {{"code", "1"}}),
                                             Counter(FAILED, FAILED_HELP, {{"code", "2"}}),
                                             Counter(FAILED, FAILED_HELP, {{"code", "3"}}),
                                             Counter(FAILED, FAILED_HELP, {{"code", "other"}})};

// Every failure kind, with its label in cardbot_longpoll_errors_total.
constexpr const char* ERRORS = "cardbot_longpoll_errors_total";
constexpr const char* ERRORS_HELP =
    "Long Poll requests to VK that failed, and Redis commands of the lease and the kept position "
    "that failed, by reason.";
struct ErrorSeries {
    LongPollStatus Kind;
    Counter Count;
};
ErrorSeries errorSeries(LongPollStatus kind, const char* reason) {
    return {kind, Counter(ERRORS, ERRORS_HELP, {{"reason", reason}})};
}
const ErrorSeries ERROR_SERIES[] = {
    errorSeries(LongPollStatus::Redis, "redis"),
    errorSeries(LongPollStatus::Transport, "transport"),
    errorSeries(LongPollStatus::Timeout, "timeout"),
    errorSeries(LongPollStatus::HttpStatus, "http_status"),
    errorSeries(LongPollStatus::BadToken, "bad_token"),
    errorSeries(LongPollStatus::NoAccess, "no_access"),
    errorSeries(LongPollStatus::BadGroup, "bad_group"),
    errorSeries(LongPollStatus::VkError, "vk_error"),
    errorSeries(LongPollStatus::Unreadable, "unreadable"),
};

void countError(LongPollStatus kind) noexcept {
    for (const auto& series : ERROR_SERIES) {
        if (series.Kind == kind) series.Count.Add();
    }
}

// The pollers of the process that poll now, and that hold their lease: one at most in the bot,
// more in a test that runs several.
std::atomic<int> pollingNow{0};
std::atomic<int> leasesHeld{0};

// On the metrics page from the first poller on, so that a bot that takes VK's callbacks shows
// no Long Poll series: an alert on "no instance polls" then concerns only those that poll.
bool exposeGauges() {
    platform::metrics::Gauge(
        "cardbot_longpoll_polling",
        "1 while this instance polls VK's Long Poll server and VK answers.",
        [] { return static_cast<double>(pollingNow.load(std::memory_order_relaxed)); });
    platform::metrics::Gauge(
        "cardbot_longpoll_lease_held",
        "1 while this instance holds the Long Poll lease in Redis (the one instance that polls).",
        [] { return static_cast<double>(leasesHeld.load(std::memory_order_relaxed)); });
    return true;
}

unsigned bitOf(LongPollStatus kind) noexcept { return 1u << static_cast<unsigned>(kind); }

// This instance's mark in the lease: unique among the instances on one Redis, and among the
// pollers of one process.
std::string leaseToken() {
    std::random_device device;
    const std::uint64_t bits = (std::uint64_t{device()} << 32) ^ device();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return std::to_string(::getpid()) + "-" + text;
}

// The notes of the intake, all in one place: each is one line, with outside text escaped and
// the token taken out (vk/note_text.hpp); never a key, a URL or the token.
// The poller's notes: each change of its state (polling, not polling and why, the lease) goes out
// as it happens, since the poller writes one per change and not per attempt.
constexpr platform::notes::Source STATE_NOTES{"[cardbot-longpoll]", {}};
// Events VK lost (failed 1 and 3, the key): at most one note an hour of each.
constexpr platform::notes::Source LOST_EVENTS_NOTES{"[cardbot-longpoll-lost]",
                                                    std::chrono::hours(1)};

std::string failureNote(const detail::LongPollFault& fault, std::string_view token,
                        std::chrono::milliseconds most) {
    std::string line = "not polling: ";
    line.append(Describe(fault.Kind));
    if (fault.Code != 0 && fault.Kind != LongPollStatus::HttpStatus) {
        line.append("; VK error ").append(std::to_string(fault.Code));
    }
    if (!fault.Text.empty()) {
        line.append(": ");
        detail::appendOutsideText(line, fault.Text, token);
    }
    line.append("; trying again, at most every ")
        .append(std::to_string(std::chrono::ceil<std::chrono::seconds>(most).count()))
        .append(" s");
    return line;
}

std::string redisNote(const boost::system::error_code& ec) {
    std::string line = "Redis does not answer (";
    line.append(ec.message()).append("); polling goes on, with the position kept in memory");
    return line;
}

std::string lostEventsNote(std::int64_t failed, std::uint64_t heldBack) {
    std::string line = failed == 1
                           ? "VK no longer holds the events from the kept position (failed 1): "
                             "events since then may be lost; going on from VK's position"
                           : "VK lost the events' information (failed 3): events may be lost; "
                             "going on with a new key and VK's position";
    platform::notes::AppendHeldBack(line, heldBack);
    return line;
}

constexpr std::string_view RESUMED_NOTE = "polling again";
constexpr std::string_view REDIS_BACK_NOTE = "Redis answers again; another instance polls";
constexpr std::string_view REDIS_KEEPS_NOTE = "Redis answers again and keeps the position";
constexpr std::string_view LEASE_LOST_NOTE =
    "another instance holds the lease now; this one stands by";

}  // namespace

struct LongPoll::Session {
    std::string Server;
    std::string Key;  // empty: ask groups.getLongPollServer for one
};

LongPoll::LongPoll(asio::any_io_executor executor, LongPollOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      token_(leaseToken()),
      leaseKey_("cardbot:longpoll:" + std::to_string(options_.GroupId) + ":lease"),
      tsKey_("cardbot:longpoll:" + std::to_string(options_.GroupId) + ":ts"),
      timer_(executor_),
      renewTimer_(executor_) {
    [[maybe_unused]] static const bool exposed = exposeGauges();
}

LongPoll::~LongPoll() {
    setStatus(LongPollStatus::Stopped);
    setHeld(false);
}

void LongPoll::Stop() {
    asio::post(executor_, [this] {
        stopping_ = true;
        wake();
    });
}

asio::awaitable<void> LongPoll::Run() {
    while (!stopping_) {
        if (options_.Redis == nullptr) {
            // One instance, its position in memory: nothing to take turns with.
            held_ = true;
            co_await pollWhileHeld();
            break;
        }
        const auto taken = co_await takeLease();
        if (!taken) {
            failed({LongPollStatus::Redis, 0, taken.error().message()});
            co_await pause(backoff(), false);
            continue;
        }
        failures_ = 0;
        if (!*taken) {
            if ((noted_ & bitOf(LongPollStatus::Redis)) != 0) note(std::string(REDIS_BACK_NOTE));
            noted_ = 0;
            setStatus(LongPollStatus::Standby);
            co_await pause(options_.Lease / 10, false);
            continue;
        }
        setHeld(true);
        renewedAt_ = Clock::now();
        keptTs_ = std::move(**taken);
        if (!keptTs_.empty()) ts_ = keptTs_;
        co_await (pollWhileHeld() && keepLease());
        if (held_) {
            // Stopping: the next instance need not wait for the lease to lapse.
            const std::array<std::string_view, 5> args{"EVAL", detail::RELEASE_SCRIPT, "1",
                                                       leaseKey_, token_};
            co_await options_.Redis->Execute(args);
            setHeld(false);
        }
    }
    setStatus(LongPollStatus::Stopped);
}

asio::awaitable<platform::Result<std::optional<std::string>>> LongPoll::takeLease() {
    const std::string lease = std::to_string(options_.Lease.count());
    const std::array<std::string_view, 7> args{
        "EVAL", detail::TAKE_SCRIPT, "2", leaseKey_, tsKey_, token_, lease};
    const auto reply = co_await options_.Redis->Execute(args);
    if (!reply) co_return reply.error();
    using Kind = platform::redis::Reply::Kind;
    if (reply->Type != Kind::Array || reply->Elements.size() != 2 ||
        reply->Elements[0].Type != Kind::Integer) {
        co_return platform::Errc::Parse;
    }
    if (reply->Elements[0].Integer != 1) co_return std::optional<std::string>();
    co_return std::optional<std::string>(reply->Elements[1].Text);
}

asio::awaitable<void> LongPoll::pollWhileHeld() {
    Session session;
    while (holding()) {
        if (session.Key.empty()) {
            const bool got = co_await getSession(session);
            if (!got) continue;
        }
        std::string url = detail::checkUrl(session.Server, session.Key, ts_, options_.Wait);
        const auto outcome = co_await get(std::move(url), options_.Wait + options_.Slack);
        if (!holding()) break;  // abandoned for the stop, or the lease went
        if (!outcome) {
            failed({LongPollStatus::Timeout, 0, "no answer within wait and its slack"});
            co_await pause(backoff(), true);
            continue;
        }
        auto answer = detail::readCheckAnswer(*outcome);
        if (answer.What == detail::CheckAnswer::Kind::Fault) {
            failed(answer.Problem);
            co_await pause(backoff(), true);
            continue;
        }
        POLLS.Add();
        if (answer.What == detail::CheckAnswer::Kind::Failed) {
            co_await onFailed(std::move(answer), session);
            continue;
        }
        answered();
        failedInRow_ = 0;
        if (!answer.Updates.empty()) {
            const bool handed = co_await handBatch(std::move(answer.Updates));
            if (!handed) break;  // the rest stays with VK, for whoever polls next
        }
        ts_ = std::move(answer.Ts);
        co_await keepPosition();
    }
}

asio::awaitable<void> LongPoll::onFailed(detail::CheckAnswer answer, Session& session) {
    const std::int64_t code = answer.Failed;
    if (code < 1 || code > 3) {
        FAILED_CODES[3].Add();
        session.Key.clear();  // the step most likely to help
        failed({LongPollStatus::Unreadable, 0, "failed " + std::to_string(code)});
        co_await pause(backoff(), true);
        co_return;
    }
    FAILED_CODES[static_cast<std::size_t>(code - 1)].Add();
    answered();
    if (code == 1 || code == 3) {
        notes().Note(LOST_EVENTS_NOTES, code, [code](std::string& line, std::uint64_t heldBack) {
            line = lostEventsNote(code, heldBack);
        });
    }
    if (code == 1) {
        // The key holds; the position is VK's.
        ts_ = std::move(answer.Ts);
        co_await keepPosition();
    } else {
        // 2: a new key, the position holds. 3: a new key and VK's position with it.
        session.Key.clear();
        if (code == 3) ts_.clear();
    }
    // VK answers a failure again and again only when something is wrong on its side: the
    // second in a row waits, so that the loop cannot spin.
    if (++failedInRow_ > 1) {
        co_await pause(
            detail::backoffAfter(failedInRow_ - 1, options_.MinBackoff, options_.MaxBackoff), true);
    }
}

asio::awaitable<bool> LongPoll::getSession(Session& session) {
    std::string url =
        detail::serverUrl(options_.Api, options_.Token, options_.GroupId, options_.ApiVersion);
    const auto outcome = co_await get(std::move(url), options_.Slack);
    if (!holding()) co_return false;
    auto answer = outcome ? detail::readServerAnswer(*outcome)
                          : detail::ServerAnswer::Failing(
                                {LongPollStatus::Timeout, 0, "no answer within the slack"});
    if (answer.Fault) {
        failed(*answer.Fault);
        co_await pause(backoff(), true);
        co_return false;
    }
    session = {std::move(answer.Server), std::move(answer.Key)};
    // Healthy from here unless a failure is still to be cleared by an a_check's answer.
    const auto now = Status();
    if (now == LongPollStatus::Starting || now == LongPollStatus::Standby) {
        setStatus(LongPollStatus::Polling);
    }
    if (ts_.empty()) {
        // Kept at once, so that what comes from here on survives a crash before the first batch.
        ts_ = std::move(answer.Ts);
        co_await keepPosition();
    }
    co_return true;
}

asio::awaitable<std::optional<platform::Result<platform::http::Response>>> LongPoll::get(
    std::string url, std::chrono::milliseconds bound) {
    timer_.expires_after(bound);
    // Built on a line of its own: g++ 12 destroys some temporaries of a co_await's operand
    // twice.
    platform::http::Request request{std::move(url), {}, false, &LONG_POLL_REQUESTS};
    auto outcome = co_await (options_.Http->Get(std::move(request)) || timer_.async_wait(AS_TUPLE));
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

asio::awaitable<bool> LongPoll::handBatch(std::vector<std::string> updates) {
    // A poller that was frozen (a paused machine, a stopped process) while another took over
    // must not hand on a batch that the other has handed on already.
    if (options_.Redis != nullptr && Clock::now() - renewedAt_ >= options_.Lease * 9 / 10) {
        const bool mine = co_await renewLease();
        if (!mine) co_return false;
    }
    for (const std::string& update : updates) {
        for (;;) {
            const Handed handed = co_await options_.Handoff(update);
            if (handed == Handed::Taken) break;
            co_await pause(options_.BusyPause, true);
            if (!holding()) co_return false;
        }
        UPDATES.Add();
    }
    co_return true;
}

asio::awaitable<void> LongPoll::keepPosition() {
    if (ts_ == keptTs_) co_return;
    if (options_.Redis == nullptr) {
        keptTs_ = ts_;
        co_return;
    }
    const std::array<std::string_view, 7> args{
        "EVAL", detail::KEEP_SCRIPT, "2", leaseKey_, tsKey_, token_, ts_};
    if (co_await fenced(args) == true) keptTs_ = ts_;
}

asio::awaitable<bool> LongPoll::renewLease() {
    const std::string lease = std::to_string(options_.Lease.count());
    const std::array<std::string_view, 6> args{"EVAL", detail::RENEW_SCRIPT, "1", leaseKey_, token_,
                                               lease};
    const auto mine = co_await fenced(args);
    // Redis away: polling goes on. Another instance cannot take the lease from this one without
    // Redis either; one that reaches it when this one does not may, after the lease, and this
    // one stands by as soon as it sees so.
    if (!mine) co_return true;
    if (*mine) renewedAt_ = Clock::now();
    co_return *mine;
}

asio::awaitable<std::optional<bool>> LongPoll::fenced(std::span<const std::string_view> args) {
    const auto reply = co_await options_.Redis->Execute(args);
    if (!reply || reply->Type != platform::redis::Reply::Kind::Integer) {
        redisTrouble(reply ? platform::Errc::Parse : reply.error());
        co_return std::nullopt;
    }
    redisAnswered();
    if (reply->Integer != 1) loseLease();
    co_return reply->Integer == 1;
}

asio::awaitable<void> LongPoll::keepLease() {
    while (holding()) {
        renewTimer_.expires_after(options_.Lease / 3);
        co_await renewTimer_.async_wait(AS_TUPLE);
        if (!holding()) break;
        co_await renewLease();
    }
}

asio::awaitable<void> LongPoll::pause(std::chrono::milliseconds span, bool whileHeld) {
    if (stopping_ || (whileHeld && !held_)) co_return;
    timer_.expires_after(span);
    co_await timer_.async_wait(AS_TUPLE);
}

void LongPoll::wake() {
    // An expiry in the past, rather than cancel(): it also ends a wait that is being started
    // right now, inside an operator|| that has not reached the timer yet.
    timer_.expires_at(Clock::time_point::min());
    renewTimer_.expires_at(Clock::time_point::min());
}

void LongPoll::failed(const detail::LongPollFault& fault) {
    countError(fault.Kind);
    setStatus(fault.Kind);
    ++failures_;
    const unsigned bit = bitOf(fault.Kind);
    if ((noted_ & bit) == 0) {
        noted_ |= bit;
        note(failureNote(fault, options_.Token, options_.MaxBackoff));
    }
}

std::chrono::milliseconds LongPoll::backoff() const noexcept {
    return detail::backoffAfter(failures_, options_.MinBackoff, options_.MaxBackoff);
}

void LongPoll::answered() {
    failures_ = 0;
    setStatus(LongPollStatus::Polling);
    if (noted_ != 0) note(std::string(RESUMED_NOTE));
    noted_ = 0;
}

void LongPoll::redisTrouble(const boost::system::error_code& ec) {
    countError(LongPollStatus::Redis);
    if (!redisNoted_) note(redisNote(ec));
    redisNoted_ = true;
}

void LongPoll::redisAnswered() {
    if (redisNoted_) note(std::string(REDIS_KEEPS_NOTE));
    redisNoted_ = false;
}

void LongPoll::loseLease() {
    if (!held_) return;
    setHeld(false);
    note(std::string(LEASE_LOST_NOTE));
    wake();
}

void LongPoll::setStatus(LongPollStatus status) noexcept {
    const auto was = status_.exchange(status, std::memory_order_relaxed);
    if (was == status) return;
    if (status == LongPollStatus::Polling) pollingNow.fetch_add(1, std::memory_order_relaxed);
    if (was == LongPollStatus::Polling) pollingNow.fetch_sub(1, std::memory_order_relaxed);
}

void LongPoll::setHeld(bool held) noexcept {
    if (held == held_) return;
    held_ = held;
    if (options_.Redis != nullptr) leasesHeld.fetch_add(held ? 1 : -1, std::memory_order_relaxed);
}

platform::notes::Sink& LongPoll::notes() const {
    return platform::notes::OrStandardError(options_.Notes);
}

void LongPoll::note(std::string text) { notes().Write(STATE_NOTES, text); }

}  // namespace vk
