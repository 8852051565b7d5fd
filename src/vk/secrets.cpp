#include "vk/secrets.hpp"

#include <cstdlib>
#include <limits>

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

}  // namespace

namespace detail {

std::int64_t parseGroupId(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    // Accumulated as a magnitude, so that the negative limit (one beyond the positive) fits.
    constexpr std::uint64_t positiveLimit = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t limit = negative ? positiveLimit + 1 : positiveLimit;
    std::uint64_t magnitude = 0;
    bool clamped = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (clamped || magnitude > (limit - digit) / 10) {
            clamped = true;  // keep scanning: a later non-digit still makes the whole text 0
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (clamped) magnitude = limit;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == positiveLimit + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
}

}  // namespace detail

void init() {
    TOKEN = environment("VK_TOKEN");
    SECRET_KEY = environment("VK_SECRET_KEY");
    GROUPID = detail::parseGroupId(environment("VK_GROUP_ID"));
    CONFIRMATION_STRING = environment("VK_CONFIRMATION_STRING");
}

}  // namespace vk
