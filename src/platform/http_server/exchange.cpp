#include "platform/http_server/exchange.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "platform/http_server/output.hpp"
#include "platform/http_server/recover.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/http_chars.hpp"
#include "platform/text/lower.hpp"

namespace platform::http {

using text::AppendPrintable;

namespace {

// Counts one running background task for as long as it lives: held by the task's completion
// handler, which is destroyed when the task has ended, or with its event loop when the server
// gives up waiting.
class TaskTicket {
public:
    explicit TaskTicket(std::atomic<std::size_t>& tasks) noexcept : tasks_(&tasks) {
        tasks_->fetch_add(1, std::memory_order_relaxed);
    }
    TaskTicket(TaskTicket&& other) noexcept : tasks_(std::exchange(other.tasks_, nullptr)) {}
    TaskTicket(const TaskTicket&) = delete;
    TaskTicket& operator=(const TaskTicket&) = delete;
    TaskTicket& operator=(TaskTicket&&) = delete;
    ~TaskTicket() {
        if (tasks_ != nullptr) tasks_->fetch_sub(1, std::memory_order_release);
    }

private:
    std::atomic<std::size_t>* tasks_;  // ServerShared::Tasks, which outlives every task
};

// The completion of a background task: an escaped exception goes to the failure recovery.
// An event's task names nothing, so that it costs no allocation.
struct TaskDone {
    TaskTicket Ticket;
    notes::Sink* Notes;  // the server's, which outlives every task
    std::string Where;
    void operator()(const std::exception_ptr& failure) const {
        if (!failure) return;
        if (Where.empty()) {
            ReportTaskFailure(*Notes, FailureText(failure));
        } else {
            ReportTaskFailure(*Notes, FailureText(failure), Where);
        }
    }
};

}  // namespace

namespace detail {

void SpawnBackgroundTask(const boost::asio::any_io_executor& executor, ServerShared& shared,
                         boost::asio::awaitable<void> task, std::string where) {
    TaskTicket ticket(shared.Tasks);  // counted as running before it counts as activity
    shared.Spawned.fetch_add(1, std::memory_order_relaxed);
    boost::asio::co_spawn(executor, std::move(task),
                          TaskDone{std::move(ticket), shared.Notes, std::move(where)});
}

}  // namespace detail

std::string_view Exchange::Header(std::string_view name) const noexcept {
    const auto it = request_.find(boost::beast::string_view(name.data(), name.size()));
    if (it == request_.end()) return {};
    return it->value();
}

void Exchange::FixStatus(unsigned status) noexcept {
    if (response_.Fixed) {
        if (status != response_.Status) noteRefusedStatus(status);
        return;
    }
    response_.Status = status;
    response_.Fixed = true;
}

bool Exchange::AddHeader(std::string_view name, std::string_view value) {
    static constexpr std::string_view OWN[] = {"Content-Type", "Content-Length",    "Date",
                                               "Connection",   "Transfer-Encoding", "Location"};
    if (response_.Fixed) {
        if (shared_.Mode == Mode::Debug) {
            std::string what = "the header ";
            AppendPrintable(what, name);
            noteRefused(what);
        }
        return false;
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), text::IsTokenChar) ||
        !std::all_of(value.begin(), value.end(), text::IsFieldValueByte)) {
        return false;
    }
    for (const std::string_view own : OWN) {
        if (text::EqualsIgnoringAsciiCase(name, own)) return false;
    }
    response_.Headers.append(name).append(": ").append(value).append("\r\n");
    return true;
}

void Exchange::RecordFailure(std::string failure) { failures_.push_back(std::move(failure)); }

void Exchange::WriteText(unsigned status, std::string_view contentType, std::string_view body) {
    if (response_.Fixed) {
        if (status != response_.Status) noteRefusedStatus(status);
    } else {
        response_.Status = status;
        response_.ContentType.assign(contentType);
        response_.Fixed = true;
    }
    response_.Body.append(body);
}

void Exchange::Spawn(boost::asio::awaitable<void> task) {
    detail::SpawnBackgroundTask(executor_, shared_, std::move(task));
}

bool Exchange::Defer(boost::asio::awaitable<void> task) {
    if (deferred_) return false;
    deferred_.emplace(std::move(task));
    return true;
}

std::optional<boost::asio::awaitable<void>> Exchange::TakeDeferred() noexcept {
    return std::exchange(deferred_, std::nullopt);
}

void Exchange::noteRefusedStatus(unsigned wanted) const {
    if (shared_.Mode == Mode::Debug) noteRefused("the change to " + std::to_string(wanted));
}

void Exchange::noteRefused(std::string_view what) const {
    const auto compose = [&](std::string& note, std::uint64_t heldBack) {
        note.append("warning: status ")
            .append(std::to_string(response_.Status))
            .append(" was already fixed; ")
            .append(what)
            .append(" is refused (");
        AppendPrintable(note, Method());
        note.push_back(' ');
        AppendPrintable(note, Target());
        note.append(")");
        notes::AppendHeldBack(note, heldBack);
    };
    // One key for every refusal: a handler that gets its statuses wrong does so on every request.
    shared_.Notes->Note(SERVER_NOTES, REFUSED_CHANGE_KEY, compose);
}

}  // namespace platform::http
