/*
 * Shapes the response a handler builds in the connection's OutgoingResponse and looks up headers
 * of its request. The order of calls matters: header lines are accepted only until FixStatus or
 * the first WriteText sets Fixed, while body text can be appended after that too. In debug mode,
 * changes that come too late are noted under one shared key.
 */
#include "platform/http_server/exchange.hpp"

#include <algorithm>
#include <utility>

#include "platform/http_server/output.hpp"
#include "platform/http_server/recover.hpp"
#include "platform/http_server/tasks.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/http_chars.hpp"
#include "platform/text/lower.hpp"

namespace platform::http {

using text::AppendPrintable;

std::string_view Exchange::Header(std::string_view name) const noexcept {
    const auto it = request_.find(boost::beast::string_view(name.data(), name.size()));
    // An absent header and one sent with an empty value look the same to the caller.
    if (it == request_.end()) return {};
    return it->value();
}

void Exchange::FixStatus(unsigned status) noexcept {
    if (response_.Fixed) {
        // Repeating the fixed status is no conflict: after 404, another 404 passes silently, while
        // 500 is noted in debug mode and 404 stays.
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
            // The name has not been validated yet here, so it is made printable first.
            AppendPrintable(what, name);
            noteRefused(what);
        }
        return false;
    }
    // all_of holds for an empty range, so an empty name needs its own test; an empty value is
    // accepted. A CR or LF let through would end the line early and start another.
    if (name.empty() || !std::all_of(name.begin(), name.end(), text::IsTokenChar) ||
        !std::all_of(value.begin(), value.end(), text::IsFieldValueByte)) {
        return false;
    }
    for (const std::string_view own : OWN) {
        if (text::EqualsIgnoringAsciiCase(name, own)) return false;
    }
    // Repeated names are not merged: two calls give two lines.
    response_.Headers.append(name).append(": ").append(value).append("\r\n");
    return true;
}

void Exchange::RecordFailure(std::string failure) { failures_.push_back(std::move(failure)); }

void Exchange::WriteText(unsigned status, std::string_view contentType, std::string_view body) {
    // After FixStatus(404), a write with 200 keeps 404 and drops contentType, yet its body is
    // still appended.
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
    detail::SpawnBackground(executor_, shared_, std::move(task));
}

void Exchange::noteRefusedStatus(unsigned wanted) const {
    if (shared_.Mode == Mode::Debug) noteRefused("the change to " + std::to_string(wanted));
}

// Does not test the mode itself, so each caller must.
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
