#include "platform/http_server/recover.hpp"

#include <boost/asio/error.hpp>
#include <boost/stacktrace.hpp>

#include "platform/http_server/clock.hpp"
#include "platform/http_server/output.hpp"
#include "platform/text/escape.hpp"

namespace platform::http {

using text::AppendPrintable;

namespace {

constexpr std::string_view RECOVERY_TAG = "[cardbot-recovery]";

void appendHeadline(std::string& out, std::string_view what, std::string_view failure) {
    out.append(RECOVERY_TAG).append(" ").append(LocalTimeText()).append(" ").append(what);
    out.append(": ");
    AppendPrintable(out, failure);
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
    const boost::stacktrace::stacktrace stack(2, 64);
    for (std::size_t i = 0; i < stack.size(); ++i) {
        out.append("    #").append(std::to_string(i)).append(" ");
        AppendPrintable(out, boost::stacktrace::to_string(stack[i]));
        out.push_back('\n');
    }
}

}  // namespace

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

void ReportFailure(int fd, Mode mode, std::string_view failure, const RequestHead& request) {
    std::string out;
    appendHeadline(out, "failure in a request", failure);
    appendRequestLine(out, request);
    if (mode == Mode::Debug) appendHeaders(out, request);
    appendStack(out);
    WriteWhole(fd, out);
}

void ReportLostReply(int fd, std::string_view failure, const RequestHead& request) {
    std::string out(RECOVERY_TAG);
    out.append(" reply lost: ");
    AppendPrintable(out, failure);
    out.push_back('\n');
    appendRequestLine(out, request);
    appendHeaders(out, request);
    WriteWhole(fd, out);
}

void ReportTaskFailure(int fd, std::string_view failure, std::string_view where) {
    std::string out;
    appendHeadline(out, "failure in " + std::string(where), failure);
    appendStack(out);
    WriteWhole(fd, out);
}

}  // namespace platform::http
