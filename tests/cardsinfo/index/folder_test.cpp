// What the keeper reads and writes beside the bulk files: Scryfall's list of them, its times
// (which the 36-hour rule on prices and the age on the metrics page are taken from), and the
// folder's state file.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "cardsinfo/index/bulk_list.hpp"
#include "cardsinfo/index/data_dir.hpp"
#include "support/named_case.hpp"

namespace {

using namespace cardsinfo::index;
using namespace std::chrono;
using testsupport::PrintTo;

// An answer of Scryfall's /bulk-data in its own form (two of its five entries), with an entry
// that lacks its download_uri.
const std::string LIST =
    R"({"object":"list","has_more":false,"data":[)"
    R"({"object":"bulk_data","id":"27bf3214-1271-490b-bdfe-c0be6c23d02e","type":"oracle_cards",)"
    R"("updated_at":"2024-05-14T09:02:32.405+00:00","uri":"https://api.scryfall.com/bulk-data/)"
    R"(27bf3214-1271-490b-bdfe-c0be6c23d02e","name":"Oracle Cards","description":"One Scryfall )"
    R"(card object for each Oracle ID.","size":161249015,"download_uri":"https://data.scryfall.io/)"
    R"(oracle-cards/oracle-cards-20240514090232.json","content_type":"application/json",)"
    R"("content_encoding":"gzip"},)"
    R"({"object":"bulk_data","id":"e2ef41e3-5778-4bc2-af3f-78eca4dd9c23","type":"default_cards",)"
    R"("updated_at":"2024-05-14T09:11:41.061+00:00","uri":"https://api.scryfall.com/bulk-data/)"
    R"(e2ef41e3-5778-4bc2-af3f-78eca4dd9c23","name":"Default Cards","description":"Every card )"
    R"(object on Scryfall in English or the printed language.","size":475113483,"download_uri":)"
    R"("https://data.scryfall.io/default-cards/default-cards-20240514091141.json",)"
    R"("content_type":"application/json","content_encoding":"gzip"},)"
    R"({"object":"bulk_data","type":"all_cards","updated_at":"2024-05-14T09:20:00.000+00:00"}]})";

// One entry without its download_uri costs only that entry: LIST holds three, the parse still
// succeeds, and two come back.
TEST(BulkListTest, ReadsTheEntriesThatCanBeFetched) {
    const auto files = ParseBulkList(LIST);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    // The lookup goes by the entry's type and gives null when none matches, so the ASSERT below
    // has to stop the test before the pointer is read.
    const BulkFile* defaults = FindBulkFile(*files, DEFAULT_CARDS);
    ASSERT_NE(defaults, nullptr);
    // The time stays the text Scryfall sent, fraction and offset included; turning it into a time
    // is left to ParseTimestamp.
    EXPECT_EQ(defaults->UpdatedAt, "2024-05-14T09:11:41.061+00:00");
    EXPECT_EQ(defaults->Size, 475113483);
    EXPECT_EQ(defaults->DownloadUri,
              "https://data.scryfall.io/default-cards/default-cards-20240514091141.json");
    EXPECT_EQ(defaults->ContentEncoding, "gzip");
    EXPECT_EQ(FindBulkFile(*files, ALL_CARDS), nullptr);  // no download_uri
}

TEST(BulkListTest, RefusesWhatIsNoList) {
    // Each body fails at another point: nothing at all, HTML, JSON whose object is an error, a
    // list cut off inside its data, and a bare array where the object around it is expected.
    for (const char* body : {"", "<html>503</html>", R"({"object":"error","status":500})",
                             R"({"object":"list","data":[)", R"([{"type":"default_cards"}])"}) {
        EXPECT_FALSE(ParseBulkList(body)) << body;
    }
}

struct TimeCase {
    const char* Name;
    const char* Text;
    // Empty when the text must be refused.
    std::optional<sys_seconds> Want;
};

// The fields are taken as UTC. Nothing here checks them, so a row's expected time must be a real
// date.
constexpr sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// The offset is taken away from the local time: 02:02:32 at -07:00 is 09:02:32 UTC, and 01:30 on
// the 15th at +02:30 is 23:00 on the 14th. A fraction is dropped, not rounded, but a point with no
// digits after it refuses the text, as does a missing zone.
const TimeCase TIME_CASES[] = {
    {"UtcOffset", "2024-05-14T09:02:32.405+00:00", at(2024, 5, 14, 9, 2, 32)},
    {"Zulu", "2024-05-14T09:02:32Z", at(2024, 5, 14, 9, 2, 32)},
    {"WestOfUtc", "2024-05-14T02:02:32.405-07:00", at(2024, 5, 14, 9, 2, 32)},
    {"EastOfUtcAcrossMidnight", "2024-05-15T01:30:00+02:30", at(2024, 5, 14, 23, 0, 0)},
    {"LeapDay", "2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
    {"NoSuchDay", "2023-02-29T00:00:00Z", std::nullopt},
    {"NoZone", "2024-05-14T09:02:32", std::nullopt},
    {"DateOnly", "2024-05-14", std::nullopt},
    {"HourOutOfRange", "2024-05-14T24:00:00Z", std::nullopt},
    {"EmptyFraction", "2024-05-14T09:02:32.Z", std::nullopt},
    {"Empty", "", std::nullopt},
};

class Timestamp : public testing::TestWithParam<TimeCase> {};

TEST_P(Timestamp, Reads) { EXPECT_EQ(ParseTimestamp(GetParam().Text), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, Timestamp, testing::ValuesIn(TIME_CASES), testsupport::CaseName());

TEST(FolderStateTest, ReadsBackWhatItWrote) {
    FolderState state;
    state.Default =
        StoredFile{"default-cards-20240514091141061000.json.gz", "2024-05-14T09:11:41.061+00:00"};
    // The quote in the time must be escaped on writing, or the state could not be read back.
    state.Foreign = StoredFile{"foreign-cards-jaru-20240514092000000000.json.gz", "x\"y"};
    state.Languages = "ja,ru";
    // This and CheckedAt differ, so a mix-up of the two in writing or reading would show.
    state.ForeignFetchedAt = 1715677352;
    state.CheckedAt = 1715677999;
    state.Printings = 98765;
    EXPECT_EQ(DecodeState(EncodeState(state)), state);
    // A state with nothing set must also come back as a state, not as nullopt, which stands for a
    // refused file.
    EXPECT_EQ(DecodeState(EncodeState(FolderState{})), FolderState{});
}

// The state file names files of the folder: one that names a path elsewhere is not the bot's,
// and is not taken (nor anything else of it).
TEST(FolderStateTest, RefusesNamesOutsideTheFolder) {
    // EncodeState writes these names as they are; the refusal comes on reading. A parent path, an
    // absolute one, a subfolder, the parent itself and an empty name are all refused.
    for (const char* name : {"../etc/passwd", "/etc/passwd", "a/b.json.gz", "..", ""}) {
        FolderState state;
        state.Default = StoredFile{name, "2024-05-14T09:11:41.061+00:00"};
        EXPECT_EQ(DecodeState(EncodeState(state)), std::nullopt) << name;
    }
    // Valid JSON with text where a number belongs is refused as a whole, not read with that field
    // left out.
    EXPECT_EQ(DecodeState("{\"checked_at\":\"soon\"}"), std::nullopt);
    EXPECT_EQ(DecodeState("not json"), std::nullopt);
}

TEST(FolderStateTest, VersionNamesKeepLettersAndDigitsOnly) {
    // Dashes, colons, the point and the plus go, the T stays: 2024-05-14 gives 20240514, and
    // 09:11:41.061+00:00 gives 0911410610000. With no languages, no part and no extra dash is
    // added for them.
    EXPECT_EQ(VersionName(DEFAULT_PREFIX, "", "2024-05-14T09:11:41.061+00:00"),
              "default-cards-20240514T0911410610000.json.gz");
    // Dropping dots and slashes leaves only x of a time that looks like a path, so the name stays
    // inside the folder. The last argument, false, leaves off .gz.
    EXPECT_EQ(VersionName(FOREIGN_PREFIX, "ja,ru", "../../x", false), "foreign-cards-jaru-x.json");
}

}  // namespace
