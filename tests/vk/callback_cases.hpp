#pragma once
// The callback endpoint's answers to VK's events, in one table for two levels: decision_test.cpp
// runs every row through the decoder and decideCallback, handlers_test.cpp the rows marked Wire
// through a real server on loopback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

inline constexpr std::string_view CALLBACK_SECRET = "s3cr3t";
inline constexpr std::string_view CALLBACK_CONFIRMATION = "conf%s%d 100%";
inline constexpr std::string_view CALLBACK_TEXT_PLAIN = "text/plain; charset=utf-8";

inline const std::string MESSAGE_NEW_EVENT =
    R"({"type":"message_new","object":{"text":"Lightning Bolt","peer_id":2000000001},)"
    R"("group_id":123,"secret":"s3cr3t"})";

// One event, the configuration it meets (CONFIRMATION_STRING is always CALLBACK_CONFIRMATION) and
// what the caller receives; by default an empty 200 and no task.
struct CallbackCase {
    const char* Name;
    std::string Body;                              // as VK posts it
    std::string_view SecretKey = CALLBACK_SECRET;  // SECRET_KEY
    std::int64_t GroupId = 123;                    // GROUPID
    unsigned Status = 200;
    std::optional<std::string_view> ContentType = std::nullopt;  // none when nothing is written
    std::string_view Reply = "";
    bool Task = false;  // a search task starts
    bool Wire = false;  // sent through a real server as well
    // How cardbot_events_total counts it: "type/outcome". An accepted "message_new" counts as
    // "ok" (or "repeat") once its task has asked whether VK delivered it before.
    std::string_view Counted = "other/ignored";
};

inline const CallbackCase CALLBACK_CASES[] = {
    {.Name = "MessageNew",
     .Body = MESSAGE_NEW_EVENT,
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Task = true,
     .Wire = true,
     .Counted = "message_new/ok"},
    {.Name = "Confirmation",
     .Body = R"({"type":"confirmation","group_id":123,"secret":"s3cr3t"})",
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = CALLBACK_CONFIRMATION,
     .Wire = true,
     .Counted = "confirmation/confirmation"},
    {.Name = "ConfirmationOtherGroup",
     .Body = R"({"type":"confirmation","group_id":124,"secret":"s3cr3t"})",
     .Counted = "confirmation/ignored"},
    {.Name = "ConfirmationWithoutGroupWhenNoneConfigured",
     .Body = R"({"type":"confirmation","secret":"s3cr3t"})",
     .GroupId = 0,
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = CALLBACK_CONFIRMATION,
     .Counted = "confirmation/confirmation"},
    {.Name = "WrongSecret",
     .Body = R"({"type":"message_new","secret":"s3cr3T"})",
     .Wire = true,
     .Counted = "message_new/ignored"},
    {.Name = "SecretPrefix",
     .Body = R"({"type":"message_new","secret":"s3cr3"})",
     .Counted = "message_new/ignored"},
    {.Name = "MissingSecret",
     .Body = R"({"type":"confirmation","group_id":123})",
     .Counted = "confirmation/ignored"},
    {.Name = "NoSecretConfiguredNoneSent",
     .Body = R"({"type":"confirmation"})",
     .SecretKey = "",
     .GroupId = 0,
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = CALLBACK_CONFIRMATION,
     .Counted = "confirmation/confirmation"},
    {.Name = "NoSecretConfiguredEmptySent",
     .Body = R"({"type":"message_new","secret":""})",
     .SecretKey = "",
     .GroupId = 0,
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Task = true,
     .Counted = "message_new/ok"},
    {.Name = "NoSecretConfiguredOneSent",
     .Body = R"({"type":"message_new","secret":"x"})",
     .SecretKey = "",
     .GroupId = 0,
     .Counted = "message_new/ignored"},
    // API 5.103 on: the message inside object.message, and an event_id.
    {.Name = "MessageNewInnerMessage",
     .Body = R"({"group_id":123,"type":"message_new","event_id":"3f9a","v":"5.199","object":)"
             R"({"message":{"text":"Lightning Bolt","peer_id":7},"client_info":{}},)"
             R"("secret":"s3cr3t"})",
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Task = true,
     .Counted = "message_new/ok"},
    // Every other event VK sends is answered "ok" too (VK_EVENT_TYPES below has them all),
    // whatever its type says, and starts nothing.
    {.Name = "OtherType",
     .Body = R"({"type":"group_join","group_id":123,"secret":"s3cr3t"})",
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Wire = true,
     .Counted = "other/acknowledged"},
    {.Name = "TypeInOtherLetterCase",
     .Body = R"({"type":"Message_New","secret":"s3cr3t"})",
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Counted = "other/acknowledged"},
    {.Name = "NoType",
     .Body = R"({"group_id":123,"secret":"s3cr3t"})",
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Counted = "other/acknowledged"},
    {.Name = "OtherTypeWrongSecret",
     .Body = R"({"type":"message_reply","group_id":123,"secret":"s3cr3T"})",
     .Counted = "other/ignored"},
    {.Name = "OtherTypeUndecodable",
     .Body = R"({"type":"message_reply","group_id":"123","secret":"s3cr3t"})",
     .Status = 400,
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Counted = "other/bad_request"},
    {.Name = "KeyInOtherLetterCase",
     .Body = R"({"TYPE":"message_new","Secret":"s3cr3t"})",
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Task = true,
     .Counted = "message_new/ok"},
    {.Name = "TextAfterTheEvent",
     .Body = MESSAGE_NEW_EVENT + "trailing {",
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Task = true,
     .Counted = "message_new/ok"},
    {.Name = "NullBody", .Body = "null"},
    {.Name = "EmptyBody", .Body = "", .Status = 400, .Counted = "other/bad_request"},
    {.Name = "EventCutShort",
     .Body = R"({"type":"confirmation","group_id":123,"secret":"s3cr3t")",
     .Status = 400,
     .Counted = "other/bad_request"},
    // Decoded in part: the status stays 400, and what was decoded still goes through the checks.
    {.Name = "GroupIdTextMessageNew",
     .Body = R"({"type":"message_new","group_id":"123","object":{"text":"x","peer_id":1},)"
             R"("secret":"s3cr3t"})",
     .Status = 400,
     .ContentType = CALLBACK_TEXT_PLAIN,
     .Reply = "ok",
     .Task = true,
     .Wire = true,
     .Counted = "message_new/bad_request"},
    {.Name = "GroupIdTextConfirmation",
     .Body = R"({"type":"confirmation","group_id":"123","secret":"s3cr3t"})",
     .Status = 400,
     .Counted = "confirmation/bad_request"},
    {.Name = "ArrayBody",
     .Body = R"([{"type":"message_new","secret":"s3cr3t"}])",
     .Status = 400,
     .Counted = "other/bad_request"},
};

// The event types VK's Callback API documents for communities (dev.vk.com, "community events"),
// each of which VK posts with the community's secret and wants answered "ok" (the confirmation
// with its string).
inline constexpr std::string_view VK_EVENT_TYPES[] = {
    "confirmation",
    "message_new",
    "message_reply",
    "message_edit",
    "message_allow",
    "message_deny",
    "message_typing_state",
    "message_event",
    "message_reaction_event",
    "photo_new",
    "photo_comment_new",
    "photo_comment_edit",
    "photo_comment_restore",
    "photo_comment_delete",
    "audio_new",
    "video_new",
    "video_comment_new",
    "video_comment_edit",
    "video_comment_restore",
    "video_comment_delete",
    "wall_post_new",
    "wall_repost",
    "wall_reply_new",
    "wall_reply_edit",
    "wall_reply_restore",
    "wall_reply_delete",
    "like_add",
    "like_remove",
    "board_post_new",
    "board_post_edit",
    "board_post_restore",
    "board_post_delete",
    "market_comment_new",
    "market_comment_edit",
    "market_comment_restore",
    "market_comment_delete",
    "market_order_new",
    "market_order_edit",
    "group_leave",
    "group_join",
    "user_block",
    "user_unblock",
    "poll_vote_new",
    "group_officers_edit",
    "group_change_settings",
    "group_change_photo",
    "vkpay_transaction",
    "app_payload",
    "donut_subscription_create",
    "donut_subscription_prolonged",
    "donut_subscription_expired",
    "donut_subscription_cancelled",
    "donut_subscription_price_changed",
    "donut_money_withdraw",
    "donut_money_withdraw_error",
};

// One VK event of `type` as VK posts it (API 5.199) with `secret`: an empty object, the group of
// the table's configuration and an event_id of VK's form.
inline std::string VkEvent(std::string_view type, std::string_view secret) {
    return R"({"group_id":123,"type":")" + std::string(type) +
           R"(","event_id":"c0ffee","v":"5.199","object":{},"secret":")" + std::string(secret) +
           R"("})";
}

// What the endpoint answers to VkEvent(type, secret): with the configured secret "ok" (the
// confirmation its string, "message_new" a search), with another one an empty 200.
inline CallbackCase VkEventCase(std::string_view type, bool rightSecret) {
    CallbackCase row{.Name = "", .Body = VkEvent(type, rightSecret ? CALLBACK_SECRET : "wrong")};
    const bool message = type == "message_new";
    const bool confirmation = type == "confirmation";
    const std::string kind = message ? "message_new" : confirmation ? "confirmation" : "other";
    if (!rightSecret) {
        row.Counted = kind == "message_new"    ? "message_new/ignored"
                      : kind == "confirmation" ? "confirmation/ignored"
                                               : "other/ignored";
        return row;
    }
    row.ContentType = CALLBACK_TEXT_PLAIN;
    row.Reply = confirmation ? CALLBACK_CONFIRMATION : "ok";
    row.Task = message;
    row.Counted = message        ? "message_new/ok"
                  : confirmation ? "confirmation/confirmation"
                                 : "other/acknowledged";
    return row;
}

// The test name of one row of the event table: the type, then which secret.
inline std::string VkEventName(std::string_view type, bool rightSecret) {
    return std::string(type) + (rightSecret ? "_RightSecret" : "_WrongSecret");
}

}  // namespace testsupport
