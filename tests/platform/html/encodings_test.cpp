// The committed label and single-byte tables against the Encoding Standard's data files, and
// the label matching rules.
#include "platform/html/encodings.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "platform/html/decode.hpp"
#include "platform/text/utf8.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"

namespace platform::html {
namespace {

using testsupport::PrintTo;

// An absent fixtures folder comes back as "", not as "/whatwg-encoding": both table tests take an
// empty result as their cue to skip, and a bare suffix would send them off to read files that are
// not there.
std::string whatwgDir() {
    const std::string fixtures = testsupport::Fixtures();
    return fixtures.empty() ? "" : fixtures + "/whatwg-encoding";
}

// Walks groups, then encodings, then labels, and compares through EncodingName, so the lookup and
// the spelling of the name are checked together.
TEST(EncodingTables, EveryLabelOfTheDataFileNamesItsEncoding) {
    if (whatwgDir().empty()) GTEST_SKIP() << "no shared fixtures beside this checkout";
    const std::string json = testsupport::ReadFile(whatwgDir() + "/encodings.json");
    // Stops here on a missing or empty file, because boost::json::parse throws on empty input and
    // would hide the cause.
    ASSERT_FALSE(json.empty());
    const boost::json::value doc = boost::json::parse(json);
    std::size_t labels = 0;
    for (const auto& group : doc.as_array()) {
        for (const auto& enc : group.at("encodings").as_array()) {
            const std::string name(enc.at("name").as_string());
            for (const auto& label : enc.at("labels").as_array()) {
                const std::string l(label.as_string());
                const auto found = EncodingForLabel(l);
                // Has to be an ASSERT: the next line dereferences the optional.
                ASSERT_TRUE(found) << l;
                EXPECT_EQ(EncodingName(*found), name) << l;
                ++labels;
            }
        }
    }
    // Guards against a vacuous pass: with an empty or cut data file the loops would check little
    // or nothing and still succeed.
    EXPECT_EQ(labels, 228u);
}

// Decodes every byte 0x80-0xFF of each single-byte encoding and compares with its index file:
// a pointer without a line is U+FFFD.
TEST(EncodingTables, SingleByteDecodingFollowsTheIndexFiles) {
    if (whatwgDir().empty()) GTEST_SKIP() << "no shared fixtures beside this checkout";
    // The key is the index file's name, not the encoding's. iso-8859-8 stands twice because
    // Iso8859_8 and Iso8859_8I decode by the same index.
    const std::pair<const char*, Encoding> files[] = {
        {"ibm866", Encoding::Ibm866},
        {"iso-8859-2", Encoding::Iso8859_2},
        {"iso-8859-3", Encoding::Iso8859_3},
        {"iso-8859-4", Encoding::Iso8859_4},
        {"iso-8859-5", Encoding::Iso8859_5},
        {"iso-8859-6", Encoding::Iso8859_6},
        {"iso-8859-7", Encoding::Iso8859_7},
        {"iso-8859-8", Encoding::Iso8859_8},
        {"iso-8859-8", Encoding::Iso8859_8I},
        {"iso-8859-10", Encoding::Iso8859_10},
        {"iso-8859-13", Encoding::Iso8859_13},
        {"iso-8859-14", Encoding::Iso8859_14},
        {"iso-8859-15", Encoding::Iso8859_15},
        {"iso-8859-16", Encoding::Iso8859_16},
        {"koi8-r", Encoding::Koi8R},
        {"koi8-u", Encoding::Koi8U},
        {"macintosh", Encoding::Macintosh},
        {"windows-874", Encoding::Windows874},
        {"windows-1250", Encoding::Windows1250},
        {"windows-1251", Encoding::Windows1251},
        {"windows-1252", Encoding::Windows1252},
        {"windows-1253", Encoding::Windows1253},
        {"windows-1254", Encoding::Windows1254},
        {"windows-1255", Encoding::Windows1255},
        {"windows-1256", Encoding::Windows1256},
        {"windows-1257", Encoding::Windows1257},
        {"windows-1258", Encoding::Windows1258},
        {"x-mac-cyrillic", Encoding::XMacCyrillic},
    };
    for (const auto& [file, enc] : files) {
        const std::string index = testsupport::ReadFile(whatwgDir() + "/index-" + file + ".txt");
        ASSERT_FALSE(index.empty()) << file;
        // Indexed by byte minus 0x80, as the pointers in the files are. Filling it with U+FFFD
        // first means that a pointer the file leaves out expects the replacement character.
        char32_t want[128];
        std::fill(std::begin(want), std::end(want), char32_t{0xFFFD});
        std::istringstream lines(index);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            unsigned pointer = 0;
            std::string code;
            // Reads the decimal pointer and the code point and leaves the rest of the line alone.
            // For windows-1252 the line for pointer 19 gives 0x201C, so want[19] is the
            // expectation for byte 0x93 (0x80 + 19). Pointers must stay below 128, the size of the
            // array.
            fields >> pointer >> code;
            // Base 16 lets stoul accept the 0x prefix.
            want[pointer] = static_cast<char32_t>(std::stoul(code, nullptr, 16));
        }
        // The counter is wider than a byte on purpose: an unsigned char could never exceed 0xFF,
        // and the loop would not end.
        for (unsigned b = 0x80; b <= 0xFF; ++b) {
            std::string expected;
            text::AppendCodePoint(expected, want[b - 0x80]);
            EXPECT_EQ(DecodeToUtf8(std::string(1, static_cast<char>(b)), enc), expected)
                << file << " byte " << std::hex << b;
        }
    }
}

// One lookup: Want is nullopt where the label must match no encoding at all.
struct LabelCase {
    const char* Name;
    std::string_view Label;
    std::optional<Encoding> Want;
};

// The refusals mark the limits of the matching. ASCII whitespace is dropped at the ends only, so
// "utf -8" fails, and so does a leading no-break space (C2 A0). Case is folded for ASCII only: C5
// AA is a U with a macron and must not pass for "u". The overlong row is a valid 12-character
// label written twice, so a match on a prefix would show.
const LabelCase LABEL_CASES[] = {
    {"Exact", "utf-8", Encoding::Utf8},
    {"UpperCase", "UTF-8", Encoding::Utf8},
    {"MixedCaseAndAsciiWhitespace", "\t\n\f\r Windows-1251 \r\n", Encoding::Windows1251},
    {"Latin1IsWindows1252", "latin1", Encoding::Windows1252},
    {"AsciiIsWindows1252", "us-ascii", Encoding::Windows1252},
    {"Utf16IsLittleEndian", "utf-16", Encoding::Utf16Le},
    {"Iso2022KrIsReplacement", "iso-2022-kr", Encoding::Replacement},
    {"GbkLabel", "x-gbk", Encoding::Gbk},
    {"Empty", "", std::nullopt},
    {"OnlyWhitespace", " \t ", std::nullopt},
    {"Unknown", "utf-7", std::nullopt},
    {"InnerSpace", "utf -8", std::nullopt},
    {"NoBreakSpaceIsNotTrimmed", "\xC2\xA0utf-8", std::nullopt},
    {"LongerThanAnyLabel", "windows-1252windows-1252", std::nullopt},
    {"NonAsciiCaseFolding", "\xC5\xAAtf-8", std::nullopt},
};

class Label : public testing::TestWithParam<LabelCase> {};

// Compares whole optionals, so a single check covers both the matches and the refusals.
TEST_P(Label, Matches) { EXPECT_EQ(EncodingForLabel(GetParam().Label), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, Label, testing::ValuesIn(LABEL_CASES), testsupport::CaseName());

}  // namespace
}  // namespace platform::html
