// The Long Poll intake's readers of VK's answers (a_check's batch and groups.getLongPollServer)
// on arbitrary bytes. Besides the sanitizers, it checks that every update of a batch is the exact
// text of one whole JSON value of the answer, which reads back as itself, and that a position is
// always decimal.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/json/record.hpp"
#include "vk/long_poll_internal.hpp"

using fuzz::Check;

namespace {

bool decimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    platform::http::Response response;
    response.Status = 200;
    response.Body = body;
    const platform::Result<platform::http::Response> outcome(response);

    const auto check = vk::detail::readCheckAnswer(outcome);
    using Kind = vk::detail::CheckAnswer::Kind;
    if (check.What == Kind::Updates) Check(decimal(check.Ts));
    if (check.What == Kind::Failed && check.Failed == 1) Check(decimal(check.Ts));
    Check(check.What == Kind::Updates || check.Updates.empty());
    for (const std::string& update : check.Updates) {
        Check(!update.empty() && !blank(update.front()) && !blank(update.back()));
        Check(body.find(update) != std::string::npos);
        std::string again;
        const auto read = platform::json::Decode(update, platform::json::Target::RawText(again),
                                                 {.WholeText = true});
        Check(read.WellFormed && again == update);
    }

    const auto server = vk::detail::readServerAnswer(outcome);
    Check(server.Fault.has_value() ||
          (!server.Server.empty() && !server.Key.empty() && decimal(server.Ts)));
    return 0;
}
