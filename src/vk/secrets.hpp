#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

// The configuration, read from the environment by init() before the server starts and only read
// afterwards (without locks). TOKEN and SECRET_KEY are credentials: nothing may print them.
extern std::string TOKEN;                // VK_TOKEN
extern std::string SECRET_KEY;           // VK_SECRET_KEY
extern std::int64_t GROUPID;             // VK_GROUP_ID
extern std::string CONFIRMATION_STRING;  // VK_CONFIRMATION_STRING

// Reads the four variables, in the order above. An unset variable reads as the empty text (0 for
// GROUPID); nothing is trimmed, checked or reported.
void init();

// VK_GROUP_ID's reading: an optional "+" or "-", then one or more ASCII digits and nothing else;
// anything else is 0, and values beyond the signed 64-bit range are clamped to its limits.
std::int64_t parseGroupId(std::string_view text);

}  // namespace vk
