#include "platform/http_server/exchange.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/string.hpp>

#include "platform/http_server/output.hpp"
#include "platform/http_server/recover.hpp"

namespace platform::http {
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
struct TaskDone {
    TaskTicket Ticket;
    int ErrorFd;
    void operator()(const std::exception_ptr& failure) const {
        if (failure) ReportTaskFailure(ErrorFd, FailureText(failure));
    }
};

}  // namespace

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

bool Exchange::AddHeader(std::string_view name, std::string_view value) {
    // RFC 9110's token and field-value: visible ASCII without separators for the name; visible
    // bytes, blanks and tabs (obs-text included) for the value.
    constexpr std::string_view SEPARATORS = "\"(),/:;<=>?@[\\]{}";
    const auto tokenByte = [&](char c) {
        return c > 0x20 && c < 0x7F && SEPARATORS.find(c) == std::string_view::npos;
    };
    const auto valueByte = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte != 0x7F) || byte == '\t';
    };
    if (name.empty() || !std::all_of(name.begin(), name.end(), tokenByte) ||
        !std::all_of(value.begin(), value.end(), valueByte)) {
        return false;
    }
    response_.Headers.append(name).append(": ").append(value).append("\r\n");
    return true;
}

void Exchange::Spawn(boost::asio::awaitable<void> task) {
    TaskTicket ticket(shared_.Tasks);  // counted as running before it counts as activity
    shared_.Spawned.fetch_add(1, std::memory_order_relaxed);
    boost::asio::co_spawn(executor_, std::move(task), TaskDone{std::move(ticket), shared_.ErrorFd});
}

void Exchange::noteRefusedStatus(unsigned wanted) const {
    if (shared_.Mode != Mode::Debug) return;
    std::string note(SERVER_TAG);
    note.append(" warning: status ")
        .append(std::to_string(response_.Status))
        .append(" was already fixed; the change to ")
        .append(std::to_string(wanted))
        .append(" is refused (");
    AppendPrintable(note, Method());
    note.push_back(' ');
    AppendPrintable(note, Target());
    note.append(")\n");
    WriteWhole(shared_.ErrorFd, note);
}

}  // namespace platform::http
