/*
 * Checks how raw replies to stream commands are turned into typed results, with no server
 * involved. Small builders assemble Reply trees by hand, and each test passes such a tree straight
 * to a parser and compares what comes back. Both sides of the contract are covered: damage inside
 * one entry is reported on that entry, while a reply of the wrong shape fails as a whole.
 */
#include "platform/redis/streams.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/named_case.hpp"

namespace {

using platform::redis::Reply;
using platform::redis::StreamEntry;
using Kind = Reply::Kind;

Reply text(std::string value) { return Reply{Kind::String, std::move(value), 0, {}}; }
Reply number(long long value) { return Reply{Kind::Integer, {}, value, {}}; }
Reply nil() { return Reply{}; }
Reply list(std::vector<Reply> elements) { return Reply{Kind::Array, {}, 0, std::move(elements)}; }

// Names and values alternate in one flat array, so {"v", "1"} becomes [id, ["v", "1"]]. The count
// is not checked, which lets a test build an entry with an odd number of fields.
Reply entry(std::string id, std::vector<std::string> fields) {
    std::vector<Reply> values;
    for (auto& f : fields) values.push_back(text(std::move(f)));
    return list({text(std::move(id)), list(std::move(values))});
}

// XREADGROUP's reply for one stream.
Reply readReply(std::vector<Reply> entries) {
    // The outer array holds the streams; each is a pair of stream name and entry array.
    return list({list({text("cardbot:queue:1"), list(std::move(entries))})});
}

TEST(StreamReplies, EntriesKeepTheirOrderAndBytes) {
    // The explicit length 4 is needed: without it the string would end at the leading NUL and be
    // empty.
    const std::string binary("\0\xFF\r\n", 4);
    const auto read = platform::redis::ReadGroupEntries(
        readReply({entry("1-0", {"v", "1", "text", binary}), entry("1-1", {})}));
    ASSERT_TRUE(read);
    // An entry with an empty field array still counts as readable, unlike one whose fields are
    // nil.
    const std::vector<StreamEntry> want{{"1-0", {{"v", "1"}, {"text", binary}}, true},
                                        {"1-1", {}, true}};
    EXPECT_EQ(*read, want);
}

// A bad entry must not fail the read that brought it: it is pending already, and failing the
// whole read would leave it and its neighbours to be claimed and fail again.
TEST(StreamReplies, AnEntryWithoutPairsIsKnownByItsIdAlone) {
    const auto read = platform::redis::ReadGroupEntries(readReply({
        list({text("2-0"), nil()}),                         // deleted meanwhile
        entry("2-1", {"v", "1", "text"}),                   // an odd count
        list({text("2-2"), list({text("v"), number(1)})}),  // a value that is no string
        entry("2-3", {"v", "1"}),
    }));
    ASSERT_TRUE(read);
    // Unreadable entries are kept in place, not dropped; the indexing below relies on all four
    // being there.
    ASSERT_EQ(read->size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE((*read)[i].Readable) << (*read)[i].Id;
        EXPECT_TRUE((*read)[i].Fields.empty());
    }
    EXPECT_TRUE((*read)[3].Readable);
}

struct ShapeCase {
    const char* Name;
    Reply In;
};
using testsupport::PrintTo;

// Each case breaks a different level of the nesting. An entry without an id fails the whole read,
// since nothing would be left to know it by.
const ShapeCase BAD_READS[] = {
    {"NotAnArray", text("OK")},
    {"TwoStreams", list({list({text("a"), list({})}), list({text("b"), list({})})})},
    {"StreamWithoutEntries", list({list({text("a")})})},
    {"EntryWithoutId", readReply({list({nil(), list({})})})},
    {"EntryNotAnArray", readReply({text("1-0")})},
};

class BadReadReply : public testing::TestWithParam<ShapeCase> {};

TEST_P(BadReadReply, IsAParseFailure) {
    EXPECT_EQ(platform::redis::ReadGroupEntries(GetParam().In).error(), platform::Errc::Parse);
}

INSTANTIATE_TEST_SUITE_P(All, BadReadReply, testing::ValuesIn(BAD_READS), testsupport::CaseName());

TEST(StreamReplies, AutoClaimGivesTheCursorTheEntriesAndTheDeletedIds) {
    const auto seven = platform::redis::AutoClaimReply(
        list({text("5-0"), list({entry("3-0", {"v", "1"})}), list({text("4-0")})}));
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->Next, "5-0");
    ASSERT_EQ(seven->Entries.size(), 1u);
    EXPECT_EQ(seven->Entries[0].Id, "3-0");
    EXPECT_EQ(seven->Deleted, std::vector<std::string>{"4-0"});

    // Redis 6.2 sends no list of deleted ids.
    const auto six = platform::redis::AutoClaimReply(list({text("0-0"), list({})}));
    ASSERT_TRUE(six);
    EXPECT_TRUE(six->Deleted.empty());

    // In turn: no entry array, a string in its place, and a deleted id that is a number.
    for (const Reply& bad : {list({text("0-0")}), list({text("0-0"), text("x")}),
                             list({text("0-0"), list({}), list({number(1)})})}) {
        EXPECT_FALSE(platform::redis::AutoClaimReply(bad));
    }
}

TEST(StreamReplies, PendingRowsAndFlatPairs) {
    // A row is id, consumer, idle milliseconds and delivery count, in that order.
    const auto rows = platform::redis::PendingEntries(
        list({list({text("1-0"), text("host:1:2"), number(1500), number(3)})}));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Consumer, "host:1:2");
    EXPECT_EQ((*rows)[0].IdleMs, 1500);
    EXPECT_EQ((*rows)[0].Deliveries, 3);
    // A row cut short after the consumer fails the parse.
    EXPECT_FALSE(platform::redis::PendingEntries(list({list({text("1-0"), text("c")})})));

    // Names sit at even positions, each followed by its value. A nil value still gives a non-null
    // pointer, so "lag" can be told from a name that is absent.
    const Reply group =
        list({text("name"), text("cardbot"), text("pending"), number(2), text("lag"), nil()});
    ASSERT_NE(platform::redis::FieldOf(group, "pending"), nullptr);
    EXPECT_EQ(platform::redis::FieldOf(group, "pending")->Integer, 2);
    EXPECT_EQ(platform::redis::FieldOf(group, "lag")->Type, Kind::Nil);
    EXPECT_EQ(platform::redis::FieldOf(group, "cardbot"), nullptr) << "a value is no name";
    EXPECT_EQ(platform::redis::FieldOf(text("x"), "name"), nullptr);
}

}  // namespace
