// The road every intake shares from an event's acceptance to its search (declared in
// handlers.hpp beside the events it takes): the bound, the memory of accepted events, the
// random_id, the durable queue, and what a stop gives up.
#include "vk/handlers.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "vk/handlers_internal.hpp"

namespace vk {
namespace {

using EventType = detail::CallbackAction::EventType;
using EventOutcome = detail::CallbackAction::EventOutcome;

}  // namespace

// The search of a remembered event in Acceptance::listed_ for as long as it runs.
class Acceptance::Listed {
public:
    Listed(Acceptance& acceptance, const MessageRequest& req) : acceptance_(acceptance) {
        std::lock_guard lock(acceptance_.listedMutex_);
        at_ = acceptance_.listed_.insert(acceptance_.listed_.end(), {req.GroupId, req.EventId});
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() {
        std::lock_guard lock(acceptance_.listedMutex_);
        acceptance_.listed_.erase(at_);
    }

private:
    Acceptance& acceptance_;
    std::list<EventKey>::iterator at_;
};

Acceptance::Acceptance(Redelivery* repeats, std::size_t maxPending, SearchTask search,
                       platform::Random* random, queue::Queue* queue)
    : repeats_(repeats),
      maxPending_(maxPending),
      search_(std::move(search)),
      random_(random),
      queue_(queue) {}

Acceptance::Ticket::Ticket(std::atomic<std::size_t>& count) noexcept
    : count_(&count), admitted_(std::chrono::steady_clock::now()) {
    count_->fetch_add(1, std::memory_order_relaxed);
}

Acceptance::Ticket::Ticket(Ticket&& other) noexcept
    : count_(std::exchange(other.count_, nullptr)), admitted_(other.admitted_) {}

Acceptance::Ticket::~Ticket() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
}

std::optional<Acceptance::Ticket> Acceptance::Admit() noexcept {
    if (inFlight_.load(std::memory_order_relaxed) >= maxPending_) return std::nullopt;
    return Ticket(inFlight_);
}

void Acceptance::drawRandomId(MessageRequest& req) const {
    if (req.RandomId == 0 && random_ != nullptr) req.RandomId = DrawRandomId(*random_);
}

boost::asio::awaitable<void> Acceptance::Run(Ticket ticket, MessageRequest req, bool count) {
    if (req.Accepted == std::chrono::steady_clock::time_point{}) req.Accepted = ticket.Admitted();
    // Plain statements around each co_await: g++ 12 miscompiles some co_awaits inside a
    // conditional or logical expression.
    bool repeat = false;
    if (repeats_ != nullptr) repeat = co_await repeats_->IsRepeat(req.GroupId, req.EventId);
    if (count) {
        detail::countEvent(EventType::MessageNew, repeat ? EventOutcome::Repeat : EventOutcome::Ok);
    }
    if (repeat) co_return;
    co_await searchFromMemory(std::move(ticket), std::move(req));
}

boost::asio::awaitable<void> Acceptance::searchFromMemory([[maybe_unused]] Ticket ticket,
                                                          MessageRequest req) {
    if (!search_) co_return;
    drawRandomId(req);
    const Listed listed(*this, req);
    co_await search_(std::move(req));
}

boost::asio::awaitable<Acceptance::Offered> Acceptance::Offer(MessageRequest req, bool count) {
    drawRandomId(req);
    const auto now = std::chrono::steady_clock::now();
    if (req.Accepted == std::chrono::steady_clock::time_point{}) req.Accepted = now;
    // The event is marked as accepted in Redis in one step with its entry: an instance that dies
    // between the two would leave an event that every later delivery takes for a repeat.
    std::string once;
    if (repeats_ != nullptr && IsEventId(req.EventId)) {
        if (repeats_->SeenHere(req.GroupId, req.EventId)) {
            if (count) detail::countEvent(EventType::MessageNew, EventOutcome::Repeat);
            co_return Offered{Verdict::Repeat, std::nullopt};
        }
        once = Redelivery::Key(req.GroupId, req.EventId);
    }
    // Another instance may send the reply: the acceptance goes by the wall clock, which they share.
    const auto acceptedAt = std::chrono::system_clock::now() - (now - req.Accepted);
    queue::QueuedMessage message{
        req.Object.UserId,
        req.Object.Body,
        req.RandomId,
        req.EventId,
        req.Object.Payload,
        req.Object.InlineKeyboard,
        std::chrono::duration_cast<std::chrono::milliseconds>(acceptedAt.time_since_epoch())
            .count()};
    const queue::Enqueued enqueued =
        co_await queue_->Enqueue(std::move(message), std::move(once), Redelivery::REMEMBERED);
    if (enqueued == queue::Enqueued::Repeat) {
        if (count) detail::countEvent(EventType::MessageNew, EventOutcome::Repeat);
        co_return Offered{Verdict::Repeat, std::nullopt};
    }
    if (enqueued == queue::Enqueued::Queued) {
        if (count) detail::countEvent(EventType::MessageNew, EventOutcome::Ok);
        co_return Offered{Verdict::Accepted, std::nullopt};
    }
    if (enqueued == queue::Enqueued::Unavailable) {
        if (auto ticket = Admit()) {
            if (count) detail::countEvent(EventType::MessageNew, EventOutcome::Ok);
            co_return Offered{Verdict::Accepted,
                              searchFromMemory(std::move(*ticket), std::move(req))};
        }
    }
    // The stream's backlog is at its bound, or Redis is away and so many run from memory: not
    // remembered here, so that VK's next delivery is taken. Redis holds no mark of it, unless a
    // script that did not answer in time lands after all, with its entry.
    if (repeats_ != nullptr) repeats_->ForgetHere(req.GroupId, req.EventId);
    if (count) detail::countEvent(EventType::MessageNew, EventOutcome::Overloaded);
    co_return Offered{Verdict::Overloaded, std::nullopt};
}

boost::asio::awaitable<queue::Fate> Acceptance::handleEntry(queue::Delivery delivery) {
    [[maybe_unused]] const Ticket ticket(inFlight_);
    MessageRequest req;
    req.Type = "message_new";
    req.Object = {std::move(delivery.Message.Text), delivery.Message.PeerId,
                  std::move(delivery.Message.Payload), delivery.Message.InlineKeyboard};
    req.EventId = std::move(delivery.Message.EventId);
    req.RandomId = delivery.Message.RandomId;
    if (delivery.Message.AcceptedAt != 0) {
        // As long ago as the wall clock says (never ahead: another host's clock may be).
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        const auto waited = std::chrono::milliseconds(
            std::max<std::int64_t>(wall - delivery.Message.AcceptedAt, 0));
        req.Accepted = std::chrono::steady_clock::now() - waited;
    }
    if (search_) co_await search_(std::move(req));
    // Sent, refused or given up: the search sends exactly one reply, whatever happened.
    co_return queue::Fate::Done;
}

queue::Handler Acceptance::QueueHandler() {
    return [this](queue::Delivery delivery) { return handleEntry(std::move(delivery)); };
}

void Acceptance::Stop() noexcept { stopping_.store(true, std::memory_order_relaxed); }

bool Acceptance::Stopping() const noexcept { return stopping_.load(std::memory_order_relaxed); }

Acceptance::Unanswered Acceptance::Abandon() {
    Unanswered unanswered;
    std::lock_guard lock(listedMutex_);
    unanswered.Searches = listed_.size();
    for (const auto& event : listed_) {
        if (!event.EventId.empty()) unanswered.Remembered.push_back(event);
    }
    return unanswered;
}

std::size_t Acceptance::SearchesInFlight() const noexcept {
    return inFlight_.load(std::memory_order_relaxed);
}

void ExposeSearchesInFlight(const Acceptance& acceptance, platform::metrics::Scope& scope) {
    scope.Gauge("cardbot_searches_in_flight",
                "Accepted messages whose search has not ended, those waiting for a pace included.",
                [&acceptance] { return static_cast<double>(acceptance.SearchesInFlight()); });
}

}  // namespace vk
