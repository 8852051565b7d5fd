// The callback body decoder on arbitrary bytes. Besides the sanitizers, it checks that every text
// it fills is valid UTF-8, that a record written back as JSON decodes to the same record, and
// that a second implementation of the same rules over Boost.JSON's parser (json_reference.cpp)
// decodes every input to the same outcome and the same fields.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "check.hpp"
#include "json_reference.hpp"
#include "vk/handlers_internal.hpp"

using fuzz::Check;
using fuzz::ValidUtf8;

namespace {

bool same(const vk::MessageRequest& a, const vk::MessageRequest& b) {
    return a.Type == b.Type && a.GroupId == b.GroupId && a.Object.Body == b.Object.Body &&
           a.Object.UserId == b.Object.UserId && a.Object.Payload == b.Object.Payload &&
           a.Object.InlineKeyboard == b.Object.InlineKeyboard && a.Secret == b.Secret &&
           a.EventId == b.EventId;
}

// The callback's record decoded by the reference, with the tables of
// vk::detail::decodeMessageRequest.
vk::detail::DecodedRequest decodeByReference(std::string_view body, bool& conclusive) {
    return vk::detail::decodeMessageRequestWith(
        body, [&conclusive](std::string_view text, const platform::json::Target& into) {
            return reference::Decode(text, into, platform::json::Rules{}, conclusive);
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto [req, fits] = vk::detail::decodeMessageRequest(body);
    Check(ValidUtf8(req.Type) && ValidUtf8(req.Secret) && ValidUtf8(req.Object.Body) &&
          ValidUtf8(req.Object.Payload) && ValidUtf8(req.EventId));

    const boost::json::value written = {
        {"type", req.Type},
        {"group_id", req.GroupId},
        {"object",
         {{"message",
           {{"text", req.Object.Body},
            {"peer_id", req.Object.UserId},
            {"payload", req.Object.Payload}}},
          {"client_info", {{"inline_keyboard", req.Object.InlineKeyboard}}}}},
        {"secret", req.Secret},
        {"event_id", req.EventId}};
    const auto [again, againFits] =
        vk::detail::decodeMessageRequest(boost::json::serialize(written));
    Check(againFits && same(req, again));

    bool conclusive = true;
    const auto [expected, expectedFits] = decodeByReference(body, conclusive);
    Check(!conclusive || (fits == expectedFits && same(req, expected)));
    return 0;
}
