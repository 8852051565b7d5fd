/*
 * Copies four environment variables into globals and turns problems in their text into warnings.
 * init() has to run first: it fills the globals and keeps the group id's raw text beside the
 * parsed number. ValuesRead then exposes the texts as views, and StartupWarnings passes them to
 * CheckValues, which looks at nothing but its arguments. NotReadyReason reduces the resulting list
 * to the problems that stop the bot's work. The globals have no lock, so init() must not overlap
 * with any reader.
 */
#include "vk/secrets.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/text/escape.hpp"
#include "vk/secrets_internal.hpp"

namespace vk {

std::string TOKEN;
std::string SECRET_KEY;
std::int64_t GROUPID = 0;
std::string CONFIRMATION_STRING;

namespace {

// getenv returns null for an unset variable, and building a std::string from null is undefined,
// hence the test. The result is a copy, so later changes to the environment do not reach it.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The text of VK_GROUP_ID as init() found it, for StartupWarnings; written by init() only.
std::string groupIdText;

}  // namespace

namespace detail {

// At most one sign is dropped, so "+" alone and "+-5" are both refused. The view is taken by
// value: the caller's text keeps its sign.
bool isDecimal(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t parseGroupId(std::string_view text) {
    // Past this test the text has at least one digit, so front() is valid and each c - '0' below
    // lies in 0 to 9.
    if (!isDecimal(text)) return 0;
    const bool negative = text.front() == '-';
    if (negative || text.front() == '+') text.remove_prefix(1);
    // Accumulated as a magnitude, so that the negative limit (one beyond the positive) fits.
    constexpr std::uint64_t positiveLimit = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t limit = negative ? positiveLimit + 1 : positiveLimit;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so that the sum cannot pass the limit. With the positive limit
        // 9223372036854775807 and magnitude 922337203685477580, a digit 7 gives the bound
        // 922337203685477580 and is taken; a digit 8 gives 922337203685477579 and clamps.
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;  // clamped
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly; every smaller magnitude is cast and then negated.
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

// The views point into the globals, so another init() would invalidate them. GroupId comes from
// the raw text because GROUPID is 0 for both "0" and "club123".
Values ValuesRead() noexcept { return {TOKEN, SECRET_KEY, groupIdText, CONFIRMATION_STRING}; }

std::string StartupWarning::Text() const { return Problem + ": " + Consequence; }

namespace {

bool blankOrControl(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for 0x20 or
    // less; the cast keeps UTF-8 text from counting as blank.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
}

bool hasBlankOrControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), blankOrControl);
}

bool startsOrEndsBlank(std::string_view text) {
    return !text.empty() && (blankOrControl(text.front()) || blankOrControl(text.back()));
}

// `text` in double quotes, its control bytes escaped: for values that are not credentials, so
// that a stray blank or quote can be seen.
std::string quoted(std::string_view name, std::string_view text) {
    std::string out(name);
    out.append(" \"");
    platform::text::AppendPrintable(out, text);
    out.append("\"");
    return out;
}

// What is wrong with a VK_GROUP_ID that is not empty, or nothing; `longPoll`: the bot asks VK's
// Long Poll for the events, which it cannot for that group.
std::optional<StartupWarning> groupIdWarning(std::string_view text, bool longPoll) {
    // "club123" and "public123" are how VK writes a community in its addresses, "-123" how it
    // writes one as the owner of a wall: the number alone is the id.
    std::string_view number = text;
    // One prefix at most is removed: "club-5" leaves "-5", which is not all digits and so gets no
    // hint.
    for (const std::string_view prefix : {"club", "public", "-"}) {
        if (number.starts_with(prefix)) {
            number.remove_prefix(prefix.size());
            break;
        }
    }
    // The differing sizes show that a prefix was removed. "club123" yields the hint with 123,
    // while "club" alone and "abc" yield none.
    const bool digitsAfterPrefix =
        number.size() != text.size() && !number.empty() &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::string hint =
        digitsAfterPrefix ? "; write the number alone: " + std::string(number) : std::string();
    if (!detail::isDecimal(text)) {
        return StartupWarning{quoted("VK_GROUP_ID", text) + " is not a decimal number",
                              std::string(longPoll ? "it reads as 0, and VK's Long Poll refuses it"
                                                   : "it reads as 0, and VK cannot confirm this "
                                                     "server") +
                                  hint,
                              false};
    }
    std::string_view digits = text;
    // from_chars accepts a minus but not a plus, so "+42" would fail without this.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // A number beyond 64 bits sets ec and is reported here, although parseGroupId clamps it. "-42"
    // parses and fails on id <= 0, with 42 as its hint.
    if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) {
        return StartupWarning{quoted("VK_GROUP_ID", text) + " is not a community's id",
                              std::string(longPoll ? "that is a positive number, which VK's Long "
                                                     "Poll asks for"
                                                   : "that is a positive number, which VK's "
                                                     "confirmation event names") +
                                  hint,
                              false};
    }
    return std::nullopt;
}

}  // namespace

// Each variable has its own if/else chain with the empty case first, which keeps it to one warning
// and the list in a fixed order.
std::vector<StartupWarning> CheckValues(const Values& values, const Uses& uses) {
    std::vector<StartupWarning> warnings;
    const std::string refused = uses.LongPoll
                                    ? "VK will refuse every reply, and Long Poll cannot start"
                                    : "VK will refuse every reply";
    if (values.Token.empty()) {
        warnings.push_back({"VK_TOKEN is unset or empty", refused, false});
    } else if (hasBlankOrControl(values.Token)) {
        warnings.push_back({"VK_TOKEN holds a blank or a control character",
                            refused + " (a token VK gives has none)", false});
    }
    // With Long Poll as the intake, an endpoint still served is a way in beside it: what is wrong
    // with its values is said, and the bot does its work all the same.
    const bool callbacksServe = !uses.CallbackIntake;
    if (uses.CallbackEndpoint && values.SecretKey.empty()) {
        warnings.push_back(
            {"VK_SECRET_KEY is unset or empty",
             "events are accepted from anyone who reaches the endpoint, who can then make the "
             "community send messages to any conversation",
             true});
    } else if (uses.CallbackEndpoint && startsOrEndsBlank(values.SecretKey)) {
        warnings.push_back({"VK_SECRET_KEY starts or ends with a blank or a control character",
                            "the secret of VK's events cannot match it, and every event is ignored",
                            callbacksServe});
    }
    // Checked whether or not the endpoint is served, since both intakes need the id.
    if (values.GroupId.empty()) {
        warnings.push_back({"VK_GROUP_ID is unset or empty",
                            uses.LongPoll
                                ? "Long Poll cannot ask VK for the community's events"
                                : "only a confirmation event without a group id (or with 0) is "
                                  "answered, and VK cannot confirm this server",
                            false});
    } else if (auto warning = groupIdWarning(values.GroupId, uses.LongPoll)) {
        warnings.push_back(std::move(*warning));
    }
    if (uses.CallbackEndpoint && values.Confirmation.empty()) {
        warnings.push_back({"VK_CONFIRMATION_STRING is unset or empty",
                            "VK cannot confirm this server", callbacksServe});
    } else if (uses.CallbackEndpoint && startsOrEndsBlank(values.Confirmation)) {
        warnings.push_back({quoted("VK_CONFIRMATION_STRING", values.Confirmation) +
                                " starts or ends with a blank or a control character",
                            "VK cannot confirm this server with it (the string VK shows has none)",
                            callbacksServe});
    }
    return warnings;
}

std::vector<StartupWarning> StartupWarnings(const Uses& uses) {
    return CheckValues(ValuesRead(), uses);
}

std::string NotReadyReason(const std::vector<StartupWarning>& warnings) {
    std::string reason;
    for (const StartupWarning& warning : warnings) {
        // Skipped before the separator is added, so a serving warning leaves no stray "; ". An
        // empty token and an empty secret key together give just "VK_TOKEN is unset or empty".
        if (warning.Serves) continue;
        if (!reason.empty()) reason.append("; ");
        reason.append(warning.Problem);
    }
    return reason;
}

}  // namespace vk
