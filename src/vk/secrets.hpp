#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// The four values as texts, as the environment gave them: what CheckValues looks at.
struct Values {
    std::string_view Token;
    std::string_view SecretKey;
    std::string_view GroupId;  // VK_GROUP_ID as written, before it is read as a number
    std::string_view Confirmation;
};

// What init() read (views of the variables above, and of VK_GROUP_ID's text).
Values ValuesRead() noexcept;

// A line for standard error at start about one of the values, written in every mode.
struct StartupWarning {
    // The variable and what is wrong with it ("VK_TOKEN is unset or empty"); never the value of
    // a credential.
    std::string Problem;
    // What that does to the bot ("VK will refuse every reply").
    std::string Consequence;
    // Whether the bot can do its work all the same: with an empty VK_SECRET_KEY it can (and takes
    // events from whoever reaches the endpoint); without a token, a community id or a
    // confirmation string it cannot, and its readiness says so (NotReadyReason).
    bool Serves = false;

    // One line without its line feed: "<Problem>: <Consequence>".
    std::string Text() const;
};

// Which of the values the bot's intake uses.
struct Uses {
    // VK's events come to the callback endpoint (CARDBOT_VK_EVENTS=callback): VK must confirm the
    // server, so the group id and the confirmation string are needed, and the secret must match.
    bool CallbackIntake = true;
    // The callback endpoint is served at all (CARDBOT_LISTEN is not "off"): an empty secret opens
    // it to anyone. With Long Poll beside it, its values are warned about but need not be right.
    bool CallbackEndpoint = true;
    // The bot asks VK's Long Poll for the events: the token and the group id are needed for that.
    bool LongPoll = false;
};

// What deserves a warning in `values`, in the order of the variables, each at most once: each
// of the four that is empty; a token with a blank or a control byte in it; a secret key or a
// confirmation string that starts or ends with one (VK's have none, so what VK sends cannot match
// it); a VK_GROUP_ID that is not a community's id, a positive decimal number within 64 bits
// ("club123", "-42"). The bot still starts and serves with any of them. The secret key and the
// confirmation string only when `uses` serves the callback endpoint.
std::vector<StartupWarning> CheckValues(const Values& values, const Uses& uses = {});

// CheckValues of what init() read.
std::vector<StartupWarning> StartupWarnings(const Uses& uses = {});

// "" when every one of `warnings` lets the bot do its work, else the Problem of each that does
// not, joined by "; ": the reason of the readiness check "vk".
std::string NotReadyReason(const std::vector<StartupWarning>& warnings);

}  // namespace vk
