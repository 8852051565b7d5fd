/*
 * Feeds short byte strings to SniffContentType and compares the media type it returns with the
 * expected one. The rows cover plain text, markup, signatures at the start of the body, and
 * formats whose recognition needs bytes further in, such as MP4, WebM and MP3. Bodies that are
 * awkward to write inline are built first as file-level strings; the table holds views of them,
 * and one parameterised test walks the table.
 */
#include "platform/http_server/sniff.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/named_case.hpp"

namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

struct SniffCase {
    const char* Name;
    // A view made from a plain literal ends at the first NUL, so rows with a NUL inside use the sv
    // suffix: "ok\0"sv has three bytes, where "ok\0" alone would give two.
    std::string_view Body;
    std::string_view Want;
};

// A minimal MP4 file type box of 20 bytes: "ftyp", major brand "isom", minor version 0, and
// "mp42" as a compatible brand.
const std::string MP4 =
    std::string("\x00\x00\x00\x14", 4) + "ftypisom" + std::string(4, '\0') + "mp42";
// EBML header with DocType (0x42 0x82), a one-byte size, then "webm".
const std::string WEBM = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s;
// A frame header (MPEG-1 Layer III, bit-rate index 9, 44.1 kHz) and the next one where the
// standard's frame-size computation puts it: 80000 * 144 / 44100 = 261 bytes on.
std::string mp3Frames() {
    // The s suffix keeps the NUL that ends the header; without it the string would have three
    // bytes.
    std::string frames = "\xFF\xFB\x90\x00"s;
    frames.resize(261, '\0');
    return frames + "\xFF\xFB\x90\x00"s;
}
const std::string MP3 = mp3Frames();
// The control byte sits at index 1445 and its row still expects text, so the 1445 bytes before it
// are what decides.
const std::string LONG_TEXT = std::string(1445, 'a') + '\x01';

// Some views point into the strings above, which must be defined earlier in this file because
// initialisation follows that order.
const SniffCase SNIFF_CASES[] = {
    {"Ok", "ok", "text/plain; charset=utf-8"},
    {"ConfirmationText", "1a2b3c4d", "text/plain; charset=utf-8"},
    {"Utf8Text", "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0", "text/plain; charset=utf-8"},
    {"TabsAndLineFeedsAreText", "a\tb\r\nc\x0C\x1B", "text/plain; charset=utf-8"},
    {"BinaryByte", "ok\x01", "application/octet-stream"},
    {"NulByte", "ok\0"sv, "application/octet-stream"},
    {"HtmlTag", "<html><body>", "text/html; charset=utf-8"},
    {"HtmlAnyCaseAfterWhitespace", " \t\r\n\x0C<HtMl>", "text/html; charset=utf-8"},
    {"Doctype", "<!doctype html>", "text/html; charset=utf-8"},
    {"CommentThenSpace", "<!-- x -->", "text/html; charset=utf-8"},
    {"TagNeedsTerminator", "<html", "text/plain; charset=utf-8"},
    {"TagWithOtherTerminator", "<htmlx>", "text/plain; charset=utf-8"},
    {"ShortTag", "<p>", "text/html; charset=utf-8"},
    {"Xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"Pdf", "%PDF-1.7", "application/pdf"},
    {"PdfAfterWhitespaceIsText", " %PDF-1.7", "text/plain; charset=utf-8"},
    {"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
    {"Utf16BeBom", "\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
    {"Utf16LeBom", "\xFF\xFEh\x00"sv, "text/plain; charset=utf-16le"},
    {"Utf8Bom", "\xEF\xBB\xBFok", "text/plain; charset=utf-8"},
    {"Png", "\x89PNG\r\n\x1A\n\x00\x00"sv, "image/png"},
    {"Gif", "GIF89a", "image/gif"},
    {"Jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    {"Webp", "RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
    {"Wave", "RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
    {"Mp4", MP4, "video/mp4"},
    {"Webm", WEBM, "video/webm"},
    {"Mp3WithoutId3", MP3, "audio/mpeg"},
    {"Mp3CutBeforeSecondFrame", std::string_view(MP3).substr(0, 100), "application/octet-stream"},
    {"Gzip", "\x1F\x8B\x08\x00"sv, "application/x-gzip"},
    {"Zip", "PK\x03\x04"sv, "application/zip"},
    {"BinaryPastTheResourceHeader", LONG_TEXT, "text/plain; charset=utf-8"},
};

class Sniff : public testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, Matches) {
    EXPECT_EQ(platform::http::SniffContentType(GetParam().Body), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, Sniff, testing::ValuesIn(SNIFF_CASES), testsupport::CaseName());

}  // namespace
