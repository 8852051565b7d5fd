/*
 * Checks how a page's encoding is chosen from its leading bytes and its Content-Type header. The
 * html5lib suite is read from the shared fixtures and run through both SniffEncoding and Prescan,
 * which separates declarations inside the sniffed bytes from those beyond them. A table of small
 * bodies then pins the priority: byte order mark, header, meta declaration, valid non-ASCII UTF-8,
 * and last windows-1252. A second table tests the header parsing alone, through
 * CharsetFromContentType. Only the suite needs the fixtures, and it is skipped without them.
 */
#include "platform/html/sniff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/named_case.hpp"
#include "support/read_file.hpp"

namespace platform::html {
namespace {

using testsupport::PrintTo;

using namespace std::literals;

// ---- the html5lib encoding suite ------------------------------------------------------------

struct SuiteCase {
    // Used only to say in a failure message where the case came from.
    std::string File;
    std::string Data;
    std::string Want;  // the suite's encoding name, any case
};

// Collects the records of all three files by searching for their markers. In
// "#data\n<p>\n#encoding\nUTF-8\n" the data starts at 6, the second marker at 9, the name at 20
// and its end is 25, which yields "<p>" and "UTF-8"; the next search starts at 25.
std::vector<SuiteCase> readSuite() {
    std::vector<SuiteCase> cases;
    for (const char* file : {"tests1.dat", "tests2.dat", "test-yahoo-jp.dat"}) {
        const std::string text =
            testsupport::ReadFile(testsupport::Fixtures() + "/html5lib-encoding/" + file);
        std::size_t at = 0;
        while ((at = text.find("#data\n", at)) != std::string::npos) {
            // 6 is the length of "#data\n", and the 11 below that of "\n#encoding\n". The newline
            // before #encoding belongs to the marker, so it is not part of the page.
            const std::size_t data = at + 6;
            const std::size_t enc = text.find("\n#encoding\n", data);
            if (enc == std::string::npos) break;
            const std::size_t name = enc + 11;
            // A last line without a newline gives npos here: substr then takes all that is left,
            // and the next find from npos ends the loop.
            const std::size_t end = text.find('\n', name);
            cases.push_back({file, text.substr(data, enc - data), text.substr(name, end - name)});
            at = end;
        }
    }
    return cases;
}

// The four-iterator std::equal compares lengths too, so a name that is only a prefix of the other
// does not match.
bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // std::tolower is undefined for negative values other than EOF, which a plain char can
        // hold, hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The sniffing looks at 1024 bytes only. The suite's tests that put the declaration further on
// must then get the default rules; the prescan over the whole input still finds theirs.
TEST(Html5libEncoding, SniffingBoundedTo1024Bytes) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no shared fixtures beside this checkout";
    const auto cases = readSuite();
    // Shows that the files were found and split as expected; with no cases the loop below would
    // pass without checking anything.
    ASSERT_EQ(cases.size(), 82u);
    int pastTheBound = 0;
    for (const auto& c : cases) {
        const Sniffed got = SniffEncoding(c.Data, "");
        const auto whole = Prescan(c.Data);
        // substr clamps the count, so for a page shorter than SNIFF_BYTES this prescan sees the
        // same input as the one above.
        const auto bounded = Prescan(std::string_view(c.Data).substr(0, SNIFF_BYTES));
        if (whole && !bounded) {
            ++pastTheBound;
            EXPECT_TRUE(sameName(EncodingName(*whole), c.Want)) << c.File << ":\n" << c.Data;
            // With no header and no declaration within reach, these pages must end at the last
            // rule, not at the encoding the suite names.
            EXPECT_EQ(got.Enc, Encoding::Windows1252) << c.File << ":\n" << c.Data;
        } else {
            EXPECT_TRUE(sameName(EncodingName(got.Enc), c.Want))
                << c.File << ": got " << EncodingName(got.Enc) << " want " << c.Want << "\n"
                << c.Data;
        }
    }
    // Pins how many cases take the first branch. A different SNIFF_BYTES would move cases between
    // the branches and show up here.
    EXPECT_EQ(pastTheBound, 7);
}

// ---- the order of the rules -----------------------------------------------------------------

std::string pad(std::string head, std::size_t to, std::string tail = "") {
    // Makes head and tail together exactly `to` bytes, cutting head if it is too long. The 21-byte
    // koi8-r tag padded to 1024 starts at 1003 and just fits; padded to 1030 it starts at 1009,
    // and only 15 of its bytes lie within the first 1024. The min keeps the unsigned subtraction
    // from wrapping when tail is longer than `to`.
    head.resize(to - std::min(to, tail.size()), ' ');
    return head + tail;
}

struct SniffCase {
    const char* Name;
    // An owning string, because many bodies are put together at run time and the UTF-16 ones
    // contain NUL bytes.
    std::string Body;
    std::string_view ContentType;
    Encoding Want;
    std::size_t WantBom = 0;
};

// Stands before the table that concatenates it: dynamic initialisation runs top to bottom within
// one source file, but has no such order across files.
const std::string META_1251 = "<meta charset=windows-1251>";

// The last rows turn on a character cut at byte 1024. Padding to 1023 leaves only E2 of a
// three-byte character in view, and an unfinished sequence still counts as UTF-8. E0 80 at 1022 is
// different: no valid sequence begins that way, so the page falls to windows-1252. The UTF-16
// bodies need the s suffix, since a plain literal would end at its first NUL.
const SniffCase SNIFF_CASES[] = {
    {"BomUtf8BeatsAll", "\xEF\xBB\xBF" + META_1251, "text/html; charset=koi8-r", Encoding::Utf8, 3},
    {"BomUtf16Be", "\xFE\xFF\0<"s, "text/html; charset=utf-8", Encoding::Utf16Be, 2},
    {"BomUtf16Le", "\xFF\xFE<\0"s, "", Encoding::Utf16Le, 2},
    {"ContentTypeBeatsMeta", META_1251, "text/html; charset=ISO-8859-2", Encoding::Iso8859_2},
    {"ContentTypeUnknownLabelFallsToMeta", META_1251, "text/html; charset=klingon",
     Encoding::Windows1251},
    {"ContentTypeNotAMimeTypeFallsToMeta", META_1251, "charset=utf-8", Encoding::Windows1251},
    {"ContentTypeUtf16IsKept", "<p>", "text/html; charset=utf-16", Encoding::Utf16Le},
    {"ContentTypeXUserDefinedIsKept", "<p>", "text/html;charset=x-user-defined",
     Encoding::XUserDefined},
    {"MetaHttpEquiv", "<meta http-equiv=Content-Type content='text/html; charset=koi8-r'>", "",
     Encoding::Koi8R},
    {"MetaUtf16IsUtf8", "<meta charset=utf-16be>\xE9", "", Encoding::Utf8},
    {"MetaXUserDefinedIsWindows1252", "<meta charset=x-user-defined>", "", Encoding::Windows1252},
    {"MetaReplacement", "<meta charset=iso-2022-kr>", "", Encoding::Replacement},
    {"MetaBeatsUtf8Rule", META_1251 + "\xC3\x86", "", Encoding::Windows1251},
    {"MetaEndingAtTheBoundary", pad("<p>", 1024, "<meta charset=koi8-r>"), "", Encoding::Koi8R},
    {"MetaCutByTheBoundary", pad("<p>", 1030, "<meta charset=koi8-r>"), "", Encoding::Windows1252},
    {"Utf8Rule", "<p>\xC3\x86ther</p>", "", Encoding::Utf8},
    {"PureAsciiIsWindows1252", "<p>Aether</p>", "", Encoding::Windows1252},
    {"InvalidUtf8IsWindows1252", "<p>\xC6ther</p>", "", Encoding::Windows1252},
    {"NonAsciiOnlyPastTheBoundary", pad("<p>", 1024) + "\xC3\x86", "", Encoding::Windows1252},
    {"InvalidOnlyPastTheBoundary", pad("<p>\xC3\x86", 1024) + "\xC6", "", Encoding::Utf8},
    {"Utf8CutByTheBoundary", pad("<p>\xC3\x86", 1023) + "\xE2\x82\xAC", "", Encoding::Utf8},
    {"Utf8FourByteCutByTheBoundary", pad("<p>", 1022) + "\xF0\x9F\x83\x8F", "", Encoding::Utf8},
    {"InvalidCutSequence", pad("<p>\xC3\x86", 1022) + "\xE0\x80", "", Encoding::Windows1252},
    {"ShortBodyEndingInACutSequence", "<p>\xC3\x86\xE2\x82", "", Encoding::Utf8},
};

class Sniff : public testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, ChoosesInOrder) {
    const Sniffed got = SniffEncoding(GetParam().Body, GetParam().ContentType);
    // Compares names instead of enumerators so that a failure prints readable encodings.
    EXPECT_EQ(EncodingName(got.Enc), EncodingName(GetParam().Want));
    EXPECT_EQ(got.BomLength, GetParam().WantBom);
}

INSTANTIATE_TEST_SUITE_P(All, Sniff, testing::ValuesIn(SNIFF_CASES), testsupport::CaseName());

// ---- the Content-Type header as a MIME type -------------------------------------------------

struct ContentTypeCase {
    const char* Name;
    std::string_view Value;
    // nullopt covers both a header without a usable charset and a charset whose label is unknown.
    std::optional<Encoding> Want;
};

// The first charset with a value decides, even when its label is unknown: "foo" yields nullopt and
// the later utf-8 is not tried, whereas an empty value is passed over. In the escaped row the
// header holds koi8\-r, the backslash is dropped, and the junk between the closing quote and the
// semicolon is ignored. A space before "=" becomes part of the parameter's name, so that is no
// longer charset.
const ContentTypeCase CONTENT_TYPE_CASES[] = {
    {"Plain", "text/html; charset=utf-8", Encoding::Utf8},
    {"NoSpaceCaseInsensitive", "TEXT/HTML;CharSet=Windows-1251", Encoding::Windows1251},
    {"Quoted", "text/html; charset=\"koi8-r\"", Encoding::Koi8R},
    {"QuotedWithEscapeAndTail", "text/html; charset=\"koi8\\-r\" junk; q=1", Encoding::Koi8R},
    {"UnterminatedQuote", "text/html; charset=\"utf-8", Encoding::Utf8},
    {"LaterParameter", "text/html; foo; bar=1; charset=latin1", Encoding::Windows1252},
    {"SpaceBeforeSemicolon", "text/html ; charset=utf-8 ", Encoding::Utf8},
    {"FirstCharsetWins", "text/html; charset=foo; charset=utf-8", std::nullopt},
    {"EmptyValueSkipped", "text/html; charset=; charset=utf-8", Encoding::Utf8},
    {"SpaceInName", "text/html; charset =utf-8", std::nullopt},
    {"SpaceInType", "text /html; charset=utf-8", std::nullopt},
    {"NoSubtype", "text/; charset=utf-8", std::nullopt},
    {"NoSlash", "html; charset=utf-8", std::nullopt},
    {"Empty", "", std::nullopt},
    {"NoCharset", "text/html", std::nullopt},
};

class ContentType : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentType, Charset) {
    EXPECT_EQ(CharsetFromContentType(GetParam().Value), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, ContentType, testing::ValuesIn(CONTENT_TYPE_CASES),
                         testsupport::CaseName());

}  // namespace
}  // namespace platform::html
