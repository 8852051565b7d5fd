#include "vk/secrets.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/text/escape.hpp"
#include "vk/secrets_internal.hpp"

namespace vk {

std::string TOKEN;
std::string SECRET_KEY;
std::int64_t GROUPID = 0;
std::string CONFIRMATION_STRING;

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The text of VK_GROUP_ID as init() found it, for StartupWarnings; written by init() only.
std::string groupIdText;

}  // namespace

namespace detail {

bool isDecimal(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t parseGroupId(std::string_view text) {
    if (!isDecimal(text)) return 0;
    const bool negative = text.front() == '-';
    if (negative || text.front() == '+') text.remove_prefix(1);
    // Accumulated as a magnitude, so that the negative limit (one beyond the positive) fits.
    constexpr std::uint64_t positiveLimit = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t limit = negative ? positiveLimit + 1 : positiveLimit;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;  // clamped
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == positiveLimit + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
}

}  // namespace detail

void init() {
    TOKEN = environment("VK_TOKEN");
    SECRET_KEY = environment("VK_SECRET_KEY");
    groupIdText = environment("VK_GROUP_ID");
    GROUPID = detail::parseGroupId(groupIdText);
    CONFIRMATION_STRING = environment("VK_CONFIRMATION_STRING");
}

std::vector<StartupWarning> StartupWarnings() {
    std::vector<StartupWarning> warnings;
    if (TOKEN.empty()) {
        warnings.push_back({false, "VK_TOKEN is unset or empty: VK will refuse every reply"});
    }
    if (SECRET_KEY.empty()) {
        warnings.push_back(
            {true,
             "VK_SECRET_KEY is unset or empty: events are accepted from anyone who reaches the "
             "endpoint, who can then make the community send messages to any conversation"});
    }
    if (groupIdText.empty()) {
        warnings.push_back({false,
                            "VK_GROUP_ID is unset or empty: only a confirmation event without a "
                            "group id (or with 0) is answered"});
    } else if (!detail::isDecimal(groupIdText)) {
        // Not a credential: shown, escaped, so that a stray blank or quote can be seen.
        std::string text = "VK_GROUP_ID \"";
        platform::text::AppendPrintable(text, groupIdText);
        text.append("\" is not a decimal number: it reads as 0");
        warnings.push_back({false, std::move(text)});
    }
    if (CONFIRMATION_STRING.empty()) {
        warnings.push_back({false,
                            "VK_CONFIRMATION_STRING is unset or empty: VK cannot confirm this "
                            "server"});
    }
    return warnings;
}

}  // namespace vk
