#pragma once

// The reading of VK_GROUP_ID, reachable by tests; see secrets.hpp for the configuration.
#include <cstdint>
#include <string_view>

namespace vk::detail {

// VK_GROUP_ID's reading: an optional "+" or "-", then one or more ASCII digits and nothing else;
// anything else is 0, and values beyond the signed 64-bit range are clamped to its limits.
std::int64_t parseGroupId(std::string_view text);

// Whether `text` is one that parseGroupId reads as written (clamped or not), not one it turns
// into 0 because it is no decimal number.
bool isDecimal(std::string_view text);

}  // namespace vk::detail
