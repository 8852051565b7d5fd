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
           a.Object.UserId == b.Object.UserId && a.Secret == b.Secret;
}

// The callback's record decoded by the reference, as vk::detail::decodeMessageRequest does it.
vk::detail::DecodedRequest decodeByReference(std::string_view body, bool& conclusive) {
    using platform::json::Member;
    using platform::json::Target;
    vk::MessageRequest req;
    const Member object[] = {{"text", Target::Text(req.Object.Body)},
                             {"peer_id", Target::Int64(req.Object.UserId)}};
    const Member event[] = {{"type", Target::Text(req.Type)},
                            {"group_id", Target::Int64(req.GroupId)},
                            {"object", Target::Record(object)},
                            {"secret", Target::Text(req.Secret)}};
    const auto outcome =
        reference::Decode(body, Target::Record(event), platform::json::Rules{}, conclusive);
    if (!outcome.WellFormed) return {};
    return {std::move(req), outcome.Fitting};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto [req, fits] = vk::detail::decodeMessageRequest(body);
    Check(ValidUtf8(req.Type) && ValidUtf8(req.Secret) && ValidUtf8(req.Object.Body));

    const boost::json::value written = {
        {"type", req.Type},
        {"group_id", req.GroupId},
        {"object", {{"text", req.Object.Body}, {"peer_id", req.Object.UserId}}},
        {"secret", req.Secret}};
    const auto [again, againFits] =
        vk::detail::decodeMessageRequest(boost::json::serialize(written));
    Check(againFits && same(req, again));

    bool conclusive = true;
    const auto [expected, expectedFits] = decodeByReference(body, conclusive);
    Check(!conclusive || (fits == expectedFits && same(req, expected)));
    return 0;
}
