#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/named_case.hpp"
#include "support/read_file.hpp"
#include "vk/handlers_internal.hpp"

namespace {

struct DecodeCase {
    const char* Name;
    std::string Body;
    bool Fits;
    std::string Type{};
    std::int64_t GroupId = 0;
    std::string Text{};
    std::int64_t PeerId = 0;
    std::string Secret{};
    std::string EventId{};
};

// The event's keys to MessageRequest's fields, with each field's type. The grammar and the
// decoding rules themselves (first value only, null, repeated and folded keys, numbers, strings)
// are the reader's, tested in tests/platform/json/record_test.cpp.
const DecodeCase DECODE_CASES[] = {
    {"Full",
     R"({"type":"message_new","object":{"text":"Lightning Bolt","peer_id":2000000001},)"
     R"("group_id":123,"secret":"s3cr3t"})",
     true, "message_new", 123, "Lightning Bolt", 2000000001, "s3cr3t"},
    {"AnyKeyOrder", R"({"secret":"s","object":{"peer_id":5,"text":"t"},"group_id":-1,"type":"x"})",
     true, "x", -1, "t", 5, "s"},
    // Nothing, or nothing well-formed: nothing is filled, even what came before the fault.
    {"Empty", "", false, ""},
    {"CutShort", R"({"type":"message_new","secret":)", false, ""},
    {"KeysInCapitals",
     R"({"TYPE":"message_new","Group_Id":1,"OBJECT":{"TeXt":"x","PEER_ID":2},"SECRET":"s"})", true,
     "message_new", 1, "x", 2, "s"},
    {"NearMissKeysSkipped", R"({"types":"a","typ":"b","type ":"c","peerid":1})", true, ""},
    // Other keys, at any depth, with values of any kind.
    {"OtherKeysSkipped",
     R"({"x":{"type":"no","object":{"text":"no"}},"object":{"client_info":{"text":"deep"},)"
     R"("text":"top","peer_id":3},"type":"t","list":[{"type":"no"},[1,{"a":null}],true]})",
     true, "t", 0, "top", 3},
    // From API version 5.103 on the message is object.message, beside object.client_info.
    {"InnerMessage",
     R"({"type":"message_new","object":{"message":{"text":"Bolt","peer_id":7,"id":0},)"
     R"("client_info":{"keyboard":true}},"group_id":1,"event_id":"e1","v":"5.199"})",
     true, "message_new", 1, "Bolt", 7, "", "e1"},
    {"InnerMessageKeysFolded", R"({"Object":{"MESSAGE":{"Text":"x","Peer_Id":2}},"EVENT_ID":"e"})",
     true, "", 0, "x", 2, "", "e"},
    // The inner message whenever there is one: also when it comes first, also when empty.
    {"BothShapesInnerWins",
     R"({"object":{"text":"outer","peer_id":1,"message":{"text":"inner","peer_id":2}}})", true, "",
     0, "inner", 2},
    {"BothShapesInnerFirst",
     R"({"object":{"message":{"text":"inner","peer_id":2},"text":"outer","peer_id":1}})", true, "",
     0, "inner", 2},
    {"EmptyInnerWins", R"({"object":{"text":"outer","peer_id":1,"message":{}}})", true, "", 0, "",
     0},
    // Its fields follow the same rules: a wrong type leaves that field empty, the rest is read.
    {"InnerTextNumber", R"({"type":"t","object":{"message":{"text":1,"peer_id":7}}})", false, "t",
     0, "", 7},
    {"InnerPeerIdText", R"({"object":{"message":{"text":"x","peer_id":"7"}}})", false, "", 0, "x",
     0},
    {"InnerPeerIdLargest", R"({"object":{"message":{"peer_id":9223372036854775807}}})", true, "", 0,
     "", INT64_MAX},
    // A "message" that is no object is no message: skipped like an unknown member.
    {"MessageText", R"({"object":{"message":"hi","text":"t","peer_id":3}})", true, "", 0, "t", 3},
    {"MessageArray", R"({"object":{"message":[{"text":"no"}],"text":"t","peer_id":3}})", true, "",
     0, "t", 3},
    {"MessageNumberAndNull", R"({"object":{"message":5,"message":null,"text":"t"}})", true, "", 0,
     "t"},
    {"EventIdNumber", R"({"event_id":5,"type":"t"})", false, "t"},
    // An event_id of VK's form is 1 to 64 of [0-9a-f]; any other is taken as absent, as before
    // API 5.103, so that no event makes the memory of accepted events keep text of its choosing.
    {"EventIdLongest", R"({"event_id":")" + std::string(64, 'f') + R"("})", true, "", 0, "", 0, "",
     std::string(64, 'f')},
    {"EventIdTooLong", R"({"event_id":")" + std::string(65, 'f') + R"("})", true},
    {"EventIdAMegabyte", R"({"event_id":")" + std::string(1 << 20, 'a') + R"("})", true},
    {"EventIdInCapitals", R"({"event_id":"DA1B15E9"})", true},
    {"EventIdNotHex", R"({"event_id":"e-1"})", true},
    {"EventIdWithBlank", R"({"event_id":"da1b "})", true},
    {"EventIdEmpty", R"({"event_id":""})", true},
    {"ObjectWithUnknownArrayOfObjects", R"({"object":{"attachments":[{"peer_id":9}],"peer_id":1}})",
     true, "", 0, "", 1},
    // A value of the wrong type leaves its field empty, and the rest is still filled.
    {"TypeNotText", R"({"type":5,"secret":"s"})", false, "", 0, "", 0, "s"},
    {"GroupIdText", R"({"group_id":"123","type":"message_new","secret":"s"})", false, "message_new",
     0, "", 0, "s"},
    {"GroupIdFraction", R"({"group_id":123.0,"type":"t"})", false, "t"},
    {"GroupIdExponent", R"({"group_id":1e2,"type":"t"})", false, "t"},
    {"GroupIdBool", R"({"group_id":true,"type":"t"})", false, "t"},
    {"GroupIdMax", R"({"group_id":9223372036854775807})", true, "", 9223372036854775807},
    {"GroupIdMin", R"({"group_id":-9223372036854775808})", true, "", INT64_MIN},
    {"GroupIdAboveRange", R"({"group_id":9223372036854775808,"type":"t"})", false, "t"},
    {"ObjectArray", R"({"object":[{"text":"no"}],"type":"t"})", false, "t"},
    {"ObjectText", R"({"object":"text","type":"t"})", false, "t"},
    {"TextNumber", R"({"object":{"text":1,"peer_id":3}})", false, "", 0, "", 3},
    {"PeerIdFraction", R"({"object":{"text":"x","peer_id":3.5}})", false, "", 0, "x", 0},
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Fills) {
    const DecodeCase& dc = GetParam();
    const auto [req, fits] = vk::detail::decodeMessageRequest(dc.Body);
    EXPECT_EQ(fits, dc.Fits);
    EXPECT_EQ(req.Type, dc.Type);
    EXPECT_EQ(req.GroupId, dc.GroupId);
    EXPECT_EQ(req.Object.Body, dc.Text);
    EXPECT_EQ(req.Object.UserId, dc.PeerId);
    EXPECT_EQ(req.Secret, dc.Secret);
    EXPECT_EQ(req.EventId, dc.EventId);
}

INSTANTIATE_TEST_SUITE_P(All, Decode, testing::ValuesIn(DECODE_CASES), testsupport::CaseName());

// What the dialogue reads beside the text: the payload of a pressed button (the message's, in
// either shape of the event) and whether the client shows inline keyboards (object.client_info,
// beside object.message). A client_info that is no object is skipped like an unknown member.
struct ExtrasCase {
    const char* Name;
    std::string Body;
    bool Fits;
    std::string Payload;
    bool InlineKeyboard;
};

const ExtrasCase EXTRAS_CASES[] = {
    {"InnerPayloadAndKeyboard",
     R"({"object":{"message":{"text":"Начать","payload":"{\"command\":\"start\"}"},)"
     R"("client_info":{"keyboard":true,"inline_keyboard":true,"button_actions":["text"]}}})",
     true, R"({"command":"start"})", true},
    {"ClientInfoBeforeMessage",
     R"({"object":{"client_info":{"inline_keyboard":true},"message":{"text":"x"}}})", true, "",
     true},
    {"KeyboardOff", R"({"object":{"message":{},"client_info":{"inline_keyboard":false}}})", true,
     "", false},
    {"OuterPayload", R"({"object":{"text":"x","payload":"{\"card\":\"A\"}"}})", true,
     R"({"card":"A"})", false},
    {"InnerPayloadWins", R"({"object":{"payload":"outer","message":{"payload":"inner"}}})", true,
     "inner", false},
    {"ClientInfoText", R"({"object":{"client_info":"yes","text":"x"}})", true, "", false},
    {"PayloadObject", R"({"object":{"message":{"payload":{"command":"start"}}}})", false, "",
     false},
    {"KeyboardText", R"({"object":{"client_info":{"inline_keyboard":"true"}}})", false, "", false},
};

class Extras : public testing::TestWithParam<ExtrasCase> {};

TEST_P(Extras, Fill) {
    const ExtrasCase& row = GetParam();
    const auto [req, fits] = vk::detail::decodeMessageRequest(row.Body);
    EXPECT_EQ(fits, row.Fits);
    EXPECT_EQ(req.Object.Payload, row.Payload);
    EXPECT_EQ(req.Object.InlineKeyboard, row.InlineKeyboard);
}

INSTANTIATE_TEST_SUITE_P(All, Extras, testing::ValuesIn(EXTRAS_CASES), testsupport::CaseName());

// Real events: before API version 5.103 (the bot's requests use 5.95) "object" is the message
// itself; from 5.103 on (VK sends events in the version the community's server settings name,
// 5.199 by default) the message sits in object.message and the event carries its event_id.
struct FixtureCase {
    const char* File;
    std::string Type{};
    std::int64_t GroupId;
    std::string Text{};
    std::int64_t PeerId;
    std::string Secret{};
    std::string EventId{};
    bool InlineKeyboard = false;  // object.client_info.inline_keyboard
};

const FixtureCase FIXTURE_CASES[] = {
    {"confirmation_event_2019_vknet_issue860.json", "confirmation", 123456789, "", 0,
     "SuperSecretKey"},
    {"message_new_pre5103_chat_2019-05_pastebin_emKubJ9V.json", "message_new", 200000002,
     "\xD0\x92\xD1\x8B\xD0\xB2\xD0\xBE\xD0\xB4\xD0\xB8\xD1\x82\xD1\x8C \xD1\x81\xD1\x82\xD0\xB0"
     "\xD0\xBD\xD0\xB4\xD0\xB0\xD1\x80\xD1\x82\xD0\xBD\xD0\xBE\xD0\xB5",
     2000000001, ""},
    {"message_new_v5126_private_2020_vk-java-sdk_issue215.json", "message_new", 11, "Сообщение", 1,
     "11", "1", true},
    {"message_new_v5131_chat_2023_pastebin_US7ruUXf.json", "message_new", 214167102, "Ок",
     2000000066, "", "da1b15e9f6d0c3c8a0c937e048cdd3e2b43794d0", true},
    {"event_envelope_group_join_vk_docs.json", "group_join", 1, "", 0, ""},
};

class Fixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(Fixture, Decodes) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures";
    const std::string body =
        testsupport::ReadFile(testsupport::Fixtures() + "/vk/" + GetParam().File);
    ASSERT_FALSE(body.empty()) << GetParam().File;
    const auto [req, fits] = vk::detail::decodeMessageRequest(body);
    EXPECT_TRUE(fits);
    EXPECT_EQ(req.Type, GetParam().Type);
    EXPECT_EQ(req.GroupId, GetParam().GroupId);
    EXPECT_EQ(req.Object.Body, GetParam().Text);
    EXPECT_EQ(req.Object.UserId, GetParam().PeerId);
    EXPECT_EQ(req.Secret, GetParam().Secret);
    EXPECT_EQ(req.EventId, GetParam().EventId);
    EXPECT_EQ(req.Object.InlineKeyboard, GetParam().InlineKeyboard);
    EXPECT_EQ(req.Object.Payload, "");
}

INSTANTIATE_TEST_SUITE_P(Vk, Fixture, testing::ValuesIn(FIXTURE_CASES), [](const auto& p) {
    return testsupport::Identifier(std::string_view(p.param.File).substr(0, 20)) +
           std::to_string(p.index);
});

}  // namespace
