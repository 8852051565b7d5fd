#include "platform/http_server/recover.hpp"

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/stacktrace.hpp>

#include "platform/http_server/clock.hpp"
#include "platform/text/escape.hpp"

namespace platform::http {

using text::AppendPrintable;

namespace {

// The kinds of report, each with its own window (REPORTS); an escaped exception's key is the
// hash of where it escaped, which these small numbers stand apart from in all likelihood.
enum ReportKind : std::int64_t { FAILED_REQUEST = 1, LOST_REPLY = 2 };

void appendHeadline(std::string& out, std::string_view what, std::string_view failure,
                    std::uint64_t heldBack) {
    out.append(LocalTimeText()).append(" ").append(what).append(": ");
    AppendPrintable(out, failure);
    notes::AppendHeldBack(out, heldBack);
    out.push_back('\n');
}

void appendRequestLine(std::string& out, const RequestHead& request) {
    out.append("  ");
    AppendPrintable(out, request.method_string());
    out.push_back(' ');
    AppendPrintable(out, request.target());
    out.append(request.version() == 10 ? " HTTP/1.0\n" : " HTTP/1.1\n");
}

void appendHeaders(std::string& out, const RequestHead& request) {
    for (const auto& field : request) {
        out.append("  ");
        AppendPrintable(out, field.name_string());
        out.append(": ");
        // Compares the parsed field id, so the header is matched in any letter case.
        if (field.name() == boost::beast::http::field::authorization) {
            out.push_back('*');
        } else {
            AppendPrintable(out, field.value());
        }
        out.push_back('\n');
    }
}

// The stack of the reporting call, which is where the failure was caught: an exception's own
// stack, where it was thrown, has been unwound by then. The heading says which one it is.
void appendStack(std::string& out) {
    // Skips this function and its reporting caller.
    out.append("  stack: where the failure was caught, not where it was thrown\n");
    // The skip of 2 holds only while a reporting function calls this one directly; a helper in
    // between would show up as a frame. At most 64 frames are kept.
    const boost::stacktrace::stacktrace stack(2, 64);
    for (std::size_t i = 0; i < stack.size(); ++i) {
        out.append("    #").append(std::to_string(i)).append(" ");
        AppendPrintable(out, boost::stacktrace::to_string(stack[i]));
        out.push_back('\n');
    }
}

}  // namespace

// `failure` must not be null: rethrowing a null pointer is undefined. The text is copied into the
// returned string before the exception can go.
std::string FailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of a type not derived from std::exception";
    }
}

bool IsConnectionLost(const boost::system::error_code& ec) noexcept {
    return ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset ||
           ec == boost::asio::error::eof;
}

// Each report is composed only once its window lets it out: a call stack and a request's
// headers cost far more than the look at the window.
void ReportFailure(notes::Sink& notes, Mode mode, std::string_view failure,
                   const RequestHead& request) {
    const auto heldBack = notes.Admit(REPORTS, FAILED_REQUEST);
    if (!heldBack) return;
    std::string out;
    appendHeadline(out, "failure in a request", failure, *heldBack);
    appendRequestLine(out, request);
    if (mode == Mode::Debug) appendHeaders(out, request);
    appendStack(out);
    notes.Write(REPORTS, out);
}

void ReportLostReply(notes::Sink& notes, Mode mode, std::string_view failure,
                     const RequestHead& request) {
    const auto heldBack = notes.Admit(REPORTS, LOST_REPLY);
    if (!heldBack) return;
    std::string out("reply lost: ");
    AppendPrintable(out, failure);
    notes::AppendHeldBack(out, *heldBack);
    out.push_back('\n');
    appendRequestLine(out, request);
    if (mode == Mode::Debug) appendHeaders(out, request);
    notes.Write(REPORTS, out);
}

void ReportTaskFailure(notes::Sink& notes, std::string_view failure, std::string_view where) {
    const auto key = static_cast<std::int64_t>(std::hash<std::string_view>{}(where));
    const auto heldBack = notes.Admit(REPORTS, key);
    if (!heldBack) return;
    std::string out;
    appendHeadline(out, "failure in " + std::string(where), failure, *heldBack);
    appendStack(out);
    notes.Write(REPORTS, out);
}

}  // namespace platform::http
