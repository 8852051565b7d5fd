#pragma once

#include <cstdint>
#include <string>

namespace vk {

// The configuration, read from the environment by init() before the server starts and only read
// afterwards (without locks). TOKEN and SECRET_KEY are credentials: nothing may print them.
extern std::string TOKEN;                // VK_TOKEN
extern std::string SECRET_KEY;           // VK_SECRET_KEY
extern std::int64_t GROUPID;             // VK_GROUP_ID
extern std::string CONFIRMATION_STRING;  // VK_CONFIRMATION_STRING

// Reads the four variables, in the order above. An unset variable reads as the empty text (0 for
// GROUPID, whose text is read as secrets_internal.hpp says); nothing is trimmed, refused or
// reported.
void init();

}  // namespace vk
