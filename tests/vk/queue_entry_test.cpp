/*
 * Pins down how a queued message is stored as stream fields and which stored fields are read back.
 * One test fixes the exact output of EncodeEntry, a table of messages goes through EncodeEntry and
 * DecodeEntry and must come back equal, and a second table feeds DecodeEntry hand-written fields.
 * The encoder gives one flat list of names and values while the decoder takes pairs, so the round
 * trip joins them through a small helper.
 */
#include "vk/queue/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/named_case.hpp"

namespace {

using vk::queue::DecodeEntry;
using vk::queue::EncodeEntry;
using vk::queue::QueuedMessage;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Takes names at even positions and values at odd ones: {"v", "1", "text", "t"} becomes (v, 1),
// (text, t). Testing i + 1 against the size keeps an empty list in bounds and drops a last name
// that has no value.
Fields pairs(const std::vector<std::string>& flat) {
    Fields out;
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out.emplace_back(flat[i], flat[i + 1]);
    return out;
}

// What is stored is what instances of other releases read: the names, their order and the
// version are the format, and a rename would strand every entry in the stream at a deploy.
TEST(QueueEntry, TheStoredFieldsAreTheFormat) {
    const QueuedMessage message{-2'000'000'001, "Bolt", 2'147'483'647, "9b2f0a"};
    const std::vector<std::string> want{"v",         "1",          "peer_id",  "-2000000001",
                                        "random_id", "2147483647", "event_id", "9b2f0a",
                                        "text",      "Bolt"};
    // Comparing whole lists also catches an added field: a message without payload, keyboard or
    // time must store just these five.
    EXPECT_EQ(EncodeEntry(message), want);
}

struct RoundTripCase {
    const char* Name;
    QueuedMessage Message;
};
using testsupport::PrintTo;

// The string with a NUL is built with its length, since a bare literal would end at the NUL and
// test only "a".
const RoundTripCase ROUND_TRIPS[] = {
    {"Empty", {1, "", 0, ""}},
    {"Cyrillic", {2'000'000'001, "\xD0\x91\xD0\xBE\xD0\xBB\xD1\x82", 7, "a1"}},
    {"NulInside", {3, std::string("a\0b", 3), 8, "b2"}},
    {"NotUtf8", {4, "\xFF\xFE\xC0\x80 \xED\xA0\x80", 9, "c3"}},
    {"LongAndLineBreaks",
     {5, std::string(4096, 'x') + "\r\n!s lea 161\n", 10, std::string(64, 'f')}},
    {"PayloadKeyboardAndTime",
     {6, "Начать", 11, "d4", R"({"command":"start"})", true, 1'798'000'000'123}},
};

class QueueEntryRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(QueueEntryRoundTrip, GivesTheMessageBackByteForByte) {
    const auto decoded = DecodeEntry(pairs(EncodeEntry(GetParam().Message)));
    // Stops here on an empty result, which the next line would otherwise dereference.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, GetParam().Message);
}

INSTANTIATE_TEST_SUITE_P(All, QueueEntryRoundTrip, testing::ValuesIn(ROUND_TRIPS),
                         testsupport::CaseName());

struct DecodeCase {
    const char* Name;
    Fields In;
    bool Reads;
};

// An unknown name such as "keyboard" is ignored, but a known one with a bad value, such as
// "inline_keyboard" set to "yes", rejects the entry. 9223372036854775808 is 2^63, one more than a
// signed 64-bit integer holds.
const DecodeCase DECODE_CASES[] = {
    {"FieldsInAnyOrder", {{"text", "t"}, {"random_id", "2"}, {"peer_id", "1"}, {"v", "1"}}, true},
    {"UnknownFieldsOfALaterRelease",
     {{"v", "1"}, {"peer_id", "1"}, {"random_id", "2"}, {"text", "t"}, {"keyboard", "1"}},
     true},
    {"NoEventId", {{"v", "1"}, {"peer_id", "1"}, {"random_id", "2"}, {"text", "t"}}, true},
    {"NoVersion", {{"peer_id", "1"}, {"random_id", "2"}, {"text", "t"}}, false},
    {"AnotherVersion", {{"v", "2"}, {"peer_id", "1"}, {"random_id", "2"}, {"text", "t"}}, false},
    {"NoPeer", {{"v", "1"}, {"random_id", "2"}, {"text", "t"}}, false},
    {"NoRandomId", {{"v", "1"}, {"peer_id", "1"}, {"text", "t"}}, false},
    {"NoText", {{"v", "1"}, {"peer_id", "1"}, {"random_id", "2"}}, false},
    {"PeerNotANumber", {{"v", "1"}, {"peer_id", "12a"}, {"random_id", "2"}, {"text", "t"}}, false},
    {"PeerEmpty", {{"v", "1"}, {"peer_id", ""}, {"random_id", "2"}, {"text", "t"}}, false},
    {"PeerWithPlus", {{"v", "1"}, {"peer_id", "+1"}, {"random_id", "2"}, {"text", "t"}}, false},
    {"RandomIdBeyond64Bits",
     {{"v", "1"}, {"peer_id", "1"}, {"random_id", "9223372036854775808"}, {"text", "t"}},
     false},
    {"AcceptedAtNotANumber",
     {{"v", "1"}, {"peer_id", "1"}, {"random_id", "2"}, {"accepted_ms", "now"}, {"text", "t"}},
     false},
    {"KeyboardNeitherZeroNorOne",
     {{"v", "1"}, {"peer_id", "1"}, {"random_id", "2"}, {"inline_keyboard", "yes"}, {"text", "t"}},
     false},
    {"ADuplicatedField",
     {{"v", "1"}, {"peer_id", "1"}, {"peer_id", "2"}, {"random_id", "2"}, {"text", "t"}},
     false},
};

class QueueEntryDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(QueueEntryDecode, ReadsOnlyWhatThisVersionWrote) {
    // Checks only whether the entry is read; the values are compared in the round trip.
    EXPECT_EQ(DecodeEntry(GetParam().In).has_value(), GetParam().Reads);
}

INSTANTIATE_TEST_SUITE_P(All, QueueEntryDecode, testing::ValuesIn(DECODE_CASES),
                         testsupport::CaseName());

}  // namespace
