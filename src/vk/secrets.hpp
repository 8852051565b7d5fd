#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// A line for standard error at start about what init() read.
struct StartupWarning {
    // Written in every mode: a risk, not only a likely mistake (those are written in debug mode).
    bool EveryMode = false;
    std::string Text;  // one line without its line feed; never the value of a credential
};

// What init() read that deserves a warning, in the order of the variables: each of the four
// that is unset or empty (the bot still starts and serves), and a VK_GROUP_ID that is not a
// decimal number. An empty VK_SECRET_KEY is the one EveryMode warning: every event is then
// accepted from whoever reaches the endpoint. `callbacks`: the callback endpoint is served; without
// it the secret and the confirmation have no use and are not warned about. `longPoll`: the bot
// asks VK for the events itself, which needs the group id.
std::vector<StartupWarning> StartupWarnings(bool callbacks = true, bool longPoll = false);

}  // namespace vk
