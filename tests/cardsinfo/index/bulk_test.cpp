// Bulk files read as a stream: the elements split out however the bytes are cut, gzip and
// plain, the refusals of files that are not whole arrays of card objects, and the language
// filter that makes the foreign file out of all_cards.
#include "cardsinfo/index/bulk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardsinfo/index/card_index.hpp"
#include "cardsinfo/index/records.hpp"
#include "support/bulk_cards.hpp"
#include "support/index_cards.hpp"
#include "support/named_case.hpp"

namespace {

using cardsinfo::index::BulkReader;
using cardsinfo::index::BulkResult;
using testsupport::PrintTo;

// What a reader hands on of `bytes` fed in pieces of `piece` bytes, and how it ends.
struct Split {
    // Copies of the elements' text, in the order they were handed on.
    std::vector<std::string> Elements;
    // The first refusal from Feed or, when every piece was taken, what Finish said.
    BulkResult<> End;
};

// Feeds the bytes in order and stops at the first refusal. `piece` must not be 0, or the loop
// would never advance.
Split split(const std::string& bytes, std::size_t piece) {
    Split out;
    BulkReader reader([&](std::string_view json, std::size_t place) -> BulkResult<> {
        // The place counts from 0 and must equal the number of elements already taken, so a
        // skipped, repeated or reordered element fails here.
        EXPECT_EQ(place, out.Elements.size());
        out.Elements.emplace_back(json);
        return {};
    });
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // substr shortens the last piece by itself: 10 bytes in pieces of 7 are fed as 7 and then
        // 3.
        if (auto fed = reader.Feed(std::string_view(bytes).substr(at, piece)); !fed) {
            out.End = fed;
            return out;
        }
    }
    // Feed cannot know that no more bytes will come, so an array that is cut short shows only
    // here.
    out.End = reader.Finish();
    return out;
}

// Elements whose strings hold what would end them early if strings were not followed: braces,
// brackets, escaped quotes and backslashes; a real pretty-printed document among them.
std::vector<std::string> trickyElements() {
    // In the first, the brackets inside the string must not count towards the nesting. In the
    // second, `back\\` ends in an escaped backslash, so the quote after it does close the string;
    // taking that quote for an escaped one would run on into the next key.
    std::vector<std::string> elements = {
        R"({"object":"card","name":"Kongming, \"Sleeping Dragon\"","x":"}]{["})",
        R"({"object":"card","name":"back\\","nested":{"a":[{"b":"\\\""}]}})",
    };
    elements.push_back(testsupport::CardObjectJson(indextest::generatedCards()[0], 7));
    // Without the fixtures this text is empty and is left out, so the split test still runs on the
    // other three elements.
    if (auto real = indextest::fixture("modal_dfc_birgi_khm_123.json"); !real.empty()) {
        real.erase(real.find_last_not_of(" \n") + 1);  // the element is handed on without it
        elements.push_back(real);
    }
    return elements;
}

TEST(BulkReaderTest, SplitsTheArrayHoweverTheBytesAreCut) {
    const auto elements = trickyElements();
    // Blanks and line feeds around the array are allowed and belong to no element.
    const std::string plain = " \n" + testsupport::BulkArray(elements) + "\n";
    // Two gzip members one after the other, as concatenated files are.
    const std::string half = plain.substr(0, plain.size() / 2);
    // The cut falls at half the bytes, wherever that is in the JSON, so the reader has to carry
    // its place in the array from one gzip member into the next.
    const std::string gzip =
        testsupport::Gzip(half) + testsupport::Gzip(plain.substr(half.size()), 1);
    for (const auto* bytes : {&plain, &gzip}) {
        // Pieces of one byte put a cut inside each escape sequence and inside the gzip header and
        // trailer; six runs in all must give the same elements.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            const Split got = split(*bytes, piece);
            ASSERT_TRUE(got.End) << got.End.error().Reason;
            EXPECT_EQ(got.Elements, elements) << "pieces of " << piece;
        }
    }
}

// Bytes and Reason own their text, since most of the inputs are put together at run time.
struct RefusalCase {
    const char* Name;
    std::string Bytes;
    std::string Reason;  // a part of the refusal's reason
};

std::string validArray() {
    return testsupport::BulkArray(indextest::objectsOf(indextest::generatedCards()));
}

// Takes its own copy, so the caller's `gzip` stays whole for the cases after it.
std::string cutInHalf(std::string bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// gzip whose check of the data (the CRC-32 in its trailer) does not match: every byte inflates,
// and only the end tells.
std::string badChecksum(std::string gzip) {
    // The trailer is the last 8 bytes: the CRC-32, then the length of the data. Only the first
    // four are inverted, so the length still agrees and the checksum alone is wrong. The input
    // must have at least 8 bytes, or the unsigned subtraction wraps.
    for (std::size_t i = gzip.size() - 8; i < gzip.size() - 4; ++i)
        gzip[i] = static_cast<char>(~gzip[i]);
    return gzip;
}

// GoogleTest calls this before any test body runs, also where the fixtures are missing; that is
// why the skip stands in the test and not here.
std::vector<RefusalCase> refusalCases() {
    const std::string gzip = testsupport::Gzip(validArray());
    // GzipWithoutItsTrailer loses only the 4 length bytes, so all the data is there but the stream
    // has no end. Byte offsets count from the start of the JSON: in `[1,2]` the bracket is byte 0
    // and element 0 is at byte 1. A trailing comma promises another element, hence "element 1".
    // Bytes after a gzip stream are refused unless they begin another member, as in the split
    // test.
    return {
        {"TruncatedGzip", cutInHalf(gzip), "truncated"},
        {"GzipWithoutItsTrailer", gzip.substr(0, gzip.size() - 4), "truncated"},
        {"GzipChecksum", badChecksum(gzip), "corrupt gzip"},
        {"TruncatedJson", cutInHalf(validArray()), "truncated"},
        {"EmptyFile", "", "empty"},
        {"NotJson", "<html><body>502 Bad Gateway</body></html>", "not a JSON array"},
        {"ObjectInsteadOfAnArray", indextest::fixture("normal_cards_xln_96_costly_plunder.json"),
         "object, not an array"},
        {"ListObject", R"({"object":"list","data":[]})", "object, not an array"},
        {"ArrayOfNumbers", "[1,2]", "element 0 at byte 1 is not an object"},
        {"ErrorObject", "[" + indextest::fixture("error_404_not_found_cards_xln_12344.json") + "]",
         "\"error\" object, not a card"},
        {"TrailingComma", R"([{"object":"card","name":"A"},])", "element 1"},
        {"MalformedElement", R"([{"object":"card","name":"A",}])", "not well-formed JSON"},
        {"InvalidUtf8", "[{\"object\":\"card\",\"name\":\"A\xFF\"}]", "not well-formed JSON"},
        {"NoCommaBetween", R"([{"object":"card","name":"A"} {"object":"card"}])", "no comma"},
        {"DataAfterTheArray", validArray() + "garbage", "data after the array"},
        {"GzipThenGarbage", gzip + "garbage", "after the gzip stream"},
        {"NoCardAtAll", "[]", "holds no card"},
    };
}

class Refusal : public testing::TestWithParam<RefusalCase> {};

// The file on disk, as the bot reads it: refused with a reason that names the file.
TEST_P(Refusal, SaysWhy) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    testsupport::ScopedTempDir dir;
    const auto path = dir.Path() / "default-cards.json.gz";
    testsupport::WriteBytes(path, GetParam().Bytes);
    const auto built = cardsinfo::index::BuildCardIndex({path, {}});
    // The message is evaluated only when the assertion fails, that is when `built` holds an index,
    // so the dereference is valid there.
    ASSERT_FALSE(built) << "built " << (*built)->Printings() << " printings";
    EXPECT_THAT(built.error().Reason, testing::HasSubstr(path.string()));
    EXPECT_THAT(built.error().Reason, testing::HasSubstr(GetParam().Reason));
}

INSTANTIATE_TEST_SUITE_P(All, Refusal, testing::ValuesIn(refusalCases()), testsupport::CaseName());

TEST(BulkReaderTest, StaysRefusedAndSaysWhereItStopped) {
    std::size_t handed = 0;
    BulkReader reader([&](std::string_view, std::size_t) -> BulkResult<> {
        // The name is qualified because the test fixture above is also called Refusal. The second
        // element handed on has place 1.
        if (++handed == 2) return cardsinfo::index::Refusal{"no thanks"};
        return {};
    });
    // Byte 9 in the reason: `[` is byte 0, `{"a":1}` takes bytes 1 to 7, the comma is byte 8, and
    // the second object opens at 9.
    const auto fed = reader.Feed(R"([{"a":1},{"b":2},{"c":3}])");
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().Reason, "element 1 at byte 9: no thanks");
    // A refusal is final: even the bracket that would close an array is turned down, and Finish
    // fails too. The count of 2 shows that the third element, already in the same piece, never
    // reached the callback.
    EXPECT_FALSE(reader.Feed("]"));
    EXPECT_FALSE(reader.Finish());
    EXPECT_EQ(handed, 2u);
}

// A file is plain JSON or gzip by its first bytes, whatever its name says.
TEST(BulkFileTest, PlainAndGzipFilesBuildTheSameIndex) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    testsupport::ScopedTempDir dir;
    const std::string json = testsupport::BulkArray(indextest::defaultObjects());
    const auto plain = dir.Path() / "default-cards.json";
    const auto gzip = dir.Path() / "default-cards.json.gz";
    const auto misnamed = dir.Path() / "gzip-named.json";
    testsupport::WriteBytes(plain, json);
    testsupport::WriteBytes(gzip, testsupport::Gzip(json));
    testsupport::WriteBytes(misnamed, testsupport::Gzip(json));
    for (const auto& path : {plain, gzip, misnamed}) {
        const auto built = cardsinfo::index::BuildCardIndex({path, {}});
        ASSERT_TRUE(built) << built.error().Reason;
        // As many printings as objects: none is dropped or merged on the way in.
        EXPECT_EQ((*built)->Printings(), indextest::defaultObjects().size()) << path;
        // The name of one face, in lower case, finds the whole card, so the lookup by name works
        // too and not just the count.
        EXPECT_EQ((*built)->FindName("dawn").CardName, "Dusk // Dawn") << path;
    }
}

TEST(BulkFileTest, UnreadableFileIsRefused) {
    const auto built = cardsinfo::index::BuildCardIndex({"/nonexistent/default-cards.json", {}});
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().Reason, testing::HasSubstr("cannot be read"));
}

// all_cards in miniature: every language in turn, real English documents among them.
std::vector<testsupport::BulkCard> everyLanguage() {
    std::vector<testsupport::BulkCard> cards;
    std::size_t n = 0;
    // Three ru, two en and one each of de, ja and fr. Keeping ru and ja therefore leaves four
    // cards, those at 1, 3, 4 and 7, which are not all neighbours.
    for (const char* lang : {"en", "ru", "de", "ja", "ru", "en", "fr", "ru"}) {
        auto card = testsupport::PrintingOf("Card " + std::to_string(n), "all",
                                            1 + static_cast<std::uint32_t>(n), n);
        card.Lang = lang;
        if (card.Lang != "en") card.PrintedName = "Printed " + std::to_string(n);
        cards.push_back(card);
        ++n;
    }
    return cards;
}

TEST(LanguageFilterTest, KeepsTheGivenLanguagesByteForByte) {
    testsupport::ScopedTempDir dir;
    const auto cards = everyLanguage();
    // objects[i] is the JSON of cards[i]. The real documents are appended after these, so the
    // indexes still match when `want` is picked out below.
    auto objects = indextest::objectsOf(cards);
    for (const auto& real : indextest::fixtureCards()) {
        if (!real.empty()) objects.push_back(real);  // "lang": "en"
    }
    const std::string download = testsupport::Gzip(testsupport::BulkArray(objects));
    const auto out = dir.Path() / "foreign.json.gz";
    cardsinfo::index::LanguageFilter filter(out, {"ru", "ja"});
    // Pieces of an odd size, as a download's arrive.
    for (std::size_t at = 0; at < download.size(); at += 4093) {
        ASSERT_TRUE(filter.Feed(std::string_view(download).substr(at, 4093)));
    }
    // Finish gives the number of cards kept, and the file is read back only after it has
    // succeeded.
    const auto kept = filter.Finish();
    ASSERT_TRUE(kept) << kept.error().Reason;

    std::vector<std::string> want;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // The expected elements are the input strings themselves, so JSON that was parsed and
        // written out again with other spacing or key order would not match.
        if (cards[i].Lang == "ru" || cards[i].Lang == "ja") want.push_back(objects[i]);
    }
    EXPECT_EQ(*kept, want.size());
    std::vector<std::string> written;
    BulkReader reader([&](std::string_view json, std::size_t) -> BulkResult<> {
        written.emplace_back(json);
        return {};
    });
    const auto read = cardsinfo::index::ReadBulkFile(out, reader);
    ASSERT_TRUE(read) << read.error().Reason;
    EXPECT_EQ(written, want);
}

TEST(LanguageFilterTest, NoCardOfTheLanguagesIsAnEmptyArray) {
    testsupport::ScopedTempDir dir;
    const auto out = dir.Path() / "foreign.json.gz";
    cardsinfo::index::LanguageFilter filter(out, {"ko"});
    // Plain JSON this time: the filter takes a download with or without gzip.
    ASSERT_TRUE(filter.Feed(testsupport::BulkArray(indextest::objectsOf(everyLanguage()))));
    const auto kept = filter.Finish();
    ASSERT_TRUE(kept) << kept.error().Reason;
    EXPECT_EQ(*kept, 0u);
    std::size_t elements = 0;
    BulkReader reader([&](std::string_view, std::size_t) -> BulkResult<> {
        ++elements;
        return {};
    });
    // The reader accepts `[]` as a whole file, though BuildCardIndex refuses the same array
    // because it holds no card. Finding no card of the wanted languages is thus a valid result for
    // the filter.
    EXPECT_TRUE(cardsinfo::index::ReadBulkFile(out, reader));
    EXPECT_EQ(elements, 0u);
}

TEST(LanguageFilterTest, RefusesATruncatedDownload) {
    testsupport::ScopedTempDir dir;
    cardsinfo::index::LanguageFilter filter(dir.Path() / "foreign.json.gz", {"ru"});
    const std::string download =
        testsupport::Gzip(testsupport::BulkArray(indextest::objectsOf(everyLanguage())));
    // Half a gzip stream is no error while more bytes may follow, so Feed succeeds. Only Finish
    // can tell that the rest never came, so its result must be checked before the output is used.
    ASSERT_TRUE(filter.Feed(download.substr(0, download.size() / 2)));
    const auto kept = filter.Finish();
    ASSERT_FALSE(kept);
    EXPECT_THAT(kept.error().Reason, testing::HasSubstr("truncated"));
}

}  // namespace
