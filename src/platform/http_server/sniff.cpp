// Content sniffing for a body written under a status fixed earlier (see sniff.hpp): the MIME
// Sniffing standard's rules, over the first 1445 bytes of the body.
#include "platform/http_server/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::http {
namespace {

using namespace std::string_view_literals;

// SniffContentType cuts the body to this length before any test, so the size checks below see at
// most 1445 bytes: an MP4 whose first box is longer than that is not recognized as one.
constexpr std::size_t RESOURCE_HEADER = 1445;  // bytes the standard looks at

// The cast matters where char is signed: there 0xFF would read as -1 and compare unequal to the
// constants used here. The index is not checked, so the caller must have tested it against the
// size.
unsigned char at(std::string_view s, std::size_t i) noexcept {
    return static_cast<unsigned char>(s[i]);
}

bool isWhitespace(unsigned char c) noexcept {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// The standard's pattern matching algorithm. A mask byte 0xFF compares exactly, 0x00 ignores
// the byte. The standard's loop can run past the input after skipping white space; running out
// counts as a mismatch here.
bool matches(std::string_view input, std::string_view pattern, std::string_view mask,
             bool skipWhitespace = false) noexcept {
    // This test alone is not enough once white space is skipped. For "<?xml" the input "  <?xm"
    // has 6 bytes and passes, but the comparison starts at 2 and reaches the end at the fifth
    // pattern byte, which the check inside the loop catches.
    if (input.size() < pattern.size()) return false;
    std::size_t s = 0;
    while (skipWhitespace && s < input.size() && isWhitespace(at(input, s))) ++s;
    for (std::size_t p = 0; p < pattern.size(); ++p, ++s) {
        if (s >= input.size()) return false;
        // Only the input is masked. A pattern byte under a 0x00 mask must therefore itself be
        // 0x00, or the row could never match. The mask must also be at least as long as the
        // pattern.
        if ((at(input, s) & at(mask, p)) != at(pattern, p)) return false;
    }
    return true;
}

bool matches(std::string_view input, std::string_view pattern) noexcept {
    return input.substr(0, pattern.size()) == pattern;
}

// The HTML rows: "<" and a tag written in capitals, matched with letters masked by 0xDF (either
// case), after leading white space, followed by a tag-terminating byte (space or ">").
bool matchesTag(std::string_view input, std::string_view tag) noexcept {
    if (input.size() < tag.size() + 1) return false;
    std::size_t s = 0;
    while (s < input.size() && isWhitespace(at(input, s))) ++s;
    for (const char c : tag) {
        if (s >= input.size()) return false;
        const bool letter = c >= 'A' && c <= 'Z';
        // 0xDF clears the bit that tells the cases apart: 'd' (0x64) becomes 'D' (0x44). Applied
        // to other characters it would damage them, '1' (0x31) becoming 0x11, so those are
        // compared exactly.
        if ((at(input, s) & (letter ? 0xDF : 0xFF)) != static_cast<unsigned char>(c)) return false;
        ++s;
    }
    // The terminator keeps "<B" from claiming "<BODY>" or "<BLOCKQUOTE>". A tag that is cut off
    // right after its name does not match.
    return s < input.size() && (input[s] == ' ' || input[s] == '>');
}

constexpr std::array HTML_TAGS = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

// Patterns and masks hold NUL bytes, so they are written with the sv suffix, which keeps the full
// length; a plain C string would end at the first NUL. A mask that is given has its pattern's
// length.
struct Row {
    std::string_view Pattern;
    std::string_view Mask;  // empty: every byte compared exactly
    std::string_view Type;
};

bool matches(std::string_view input, const Row& row) noexcept {
    return row.Mask.empty() ? matches(input, row.Pattern) : matches(input, row.Pattern, row.Mask);
}

// Bytes 4 to 7 of these containers hold a length that differs per file, so they are ignored; the
// form name at 8 to 11 is compared.
constexpr std::string_view RIFF_MASK = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// The byte order marks have to be found before the scan for binary bytes, since ASCII text in
// UTF-16 is full of NULs. The ignored trailing bytes still count towards the length, so a body
// that is only a two-byte mark matches no row here.
constexpr std::array TEXT_ROWS = {
    Row{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    Row{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Row{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Row{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
};

constexpr std::array IMAGE_ROWS = {
    Row{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    Row{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    Row{"BM"sv, {}, "image/bmp"sv},
    Row{"GIF87a"sv, {}, "image/gif"sv},
    Row{"GIF89a"sv, {}, "image/gif"sv},
    Row{"RIFF\x00\x00\x00\x00WEBPVP"sv,
        "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    Row{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"sv},
    Row{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
};

// Some literals are split because a hex escape takes in every hex digit after it: "\x00AIFF" would
// swallow the A. "WAVE" needs no split, as W is not a hex digit.
constexpr std::array MEDIA_ROWS = {
    Row{"FORM\x00\x00\x00\x00"
        "AIFF"sv,
        RIFF_MASK, "audio/aiff"sv},
    Row{"ID3"sv, {}, "audio/mpeg"sv},
    Row{"OggS\x00"sv, {}, "application/ogg"sv},
    Row{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    Row{"RIFF\x00\x00\x00\x00"
        "AVI "sv,
        RIFF_MASK, "video/avi"sv},
    Row{"RIFF\x00\x00\x00\x00WAVE"sv, RIFF_MASK, "audio/wave"sv},
};

constexpr std::array ARCHIVE_ROWS = {
    Row{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    Row{"PK\x03\x04"sv, {}, "application/zip"sv},
    Row{"Rar \x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
};

// Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would not
// fit after a shift by 24. The caller guarantees four bytes from i.
std::uint32_t bigEndian32(std::string_view s, std::size_t i) noexcept {
    return (std::uint32_t{at(s, i)} << 24) | (std::uint32_t{at(s, i + 1)} << 16) |
           (std::uint32_t{at(s, i + 2)} << 8) | std::uint32_t{at(s, i + 3)};
}

bool isMp4(std::string_view s) noexcept {
    if (s.size() < 12) return false;
    const std::uint32_t boxSize = bigEndian32(s, 0);
    // The whole first box has to lie within the sniffed bytes, which also bounds the loop over the
    // brands below.
    if (s.size() < boxSize || boxSize % 4 != 0) return false;
    if (s.substr(4, 4) != "ftyp") return false;
    // Three bytes are compared, so "mp41" and "mp42" both count. If the major brand differs, the
    // compatible brands follow from 16, after the four-byte version at 12: a box of 24 bytes has
    // them at 16 and 20.
    if (s.substr(8, 3) == "mp4") return true;
    // boxSize and the offset are multiples of 4, so offset + 3 < boxSize <= size
    for (std::size_t offset = 16; offset < boxSize; offset += 4) {
        if (s.substr(offset, 3) == "mp4") return true;
    }
    return false;
}

// The number of bytes of the EBML variable-size integer at `iter`.
std::size_t vintSize(std::string_view s, std::size_t iter) noexcept {
    unsigned mask = 128;
    std::size_t size = 1;
    // The index stays on the first byte, whose leading zero bits give the length: 0x84 gives 1,
    // 0x42 gives 2, and 0x01 or 0x00 gives 8.
    for (std::size_t index = iter; size < 8 && index < s.size(); ++size) {
        if ((at(s, index) & mask) != 0) break;
        mask >>= 1;
    }
    return size;
}

bool isWebm(std::string_view s) noexcept {
    if (s.size() < 4 || s.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
    for (std::size_t iter = 4; iter < s.size() && iter < 38; ++iter) {
        // 0x42 0x82 is the ID of the DocType element; its length field is stepped over to reach
        // the text. In 42 82 84 "webm" the length takes one byte. A Matroska file has "matroska"
        // there, and its opening 0x1A later makes it application/octet-stream.
        if (iter + 1 < s.size() && at(s, iter) == 0x42 && at(s, iter + 1) == 0x82) {
            iter += 2;
            if (iter >= s.size()) break;
            iter += vintSize(s, iter);
            if (iter + 4 >= s.size()) break;
            if (s.substr(iter, 4) == "webm") return true;
        }
    }
    return false;
}

// The MP3-without-ID3 steps, read for their evident intent where the text says otherwise: the
// sync test needs both bytes, the header is MPEG audio Layer III ("4 - layer" is 3), and lengths
// are tested against what follows the offset.
bool isMp3Header(std::string_view s, std::size_t offset) noexcept {
    if (offset + 4 > s.size()) return false;
    if (at(s, offset) != 0xFF || (at(s, offset + 1) & 0xE0) != 0xE0) return false;
    const unsigned layer = (at(s, offset + 1) & 0x06u) >> 1;
    if (layer == 0) return false;
    if ((at(s, offset + 2) & 0xF0u) >> 4 == 15) return false;  // bit rate
    // Besides rejecting the header, this keeps mp3FrameSize within its table of three sample
    // rates.
    if ((at(s, offset + 2) & 0x0Cu) >> 2 == 3) return false;   // sample rate
    return 4 - layer == 3;
}

// Call only for an offset that isMp3Header has accepted: the reads and the sample rate index are
// not checked again here.
std::size_t mp3FrameSize(std::string_view s, std::size_t offset) noexcept {
    constexpr std::array<unsigned, 16> mp3Rates = {0,      32000,  40000,  48000,  56000,  64000,
                                                   80000,  96000,  112000, 128000, 160000, 192000,
                                                   224000, 256000, 320000, 0};
    constexpr std::array<unsigned, 16> mp25Rates = {0,      8000,   16000,  24000, 32000, 40000,
                                                    48000,  56000,  64000,  80000, 96000, 112000,
                                                    128000, 144000, 160000, 0};
    constexpr std::array<unsigned, 3> sampleRates = {44100, 48000, 32000};
    const unsigned version = (at(s, offset + 1) & 0x18u) >> 3;
    const unsigned bitRateIndex = (at(s, offset + 2) & 0xF0u) >> 4;
    const unsigned bitRate = (version & 1u) != 0 ? mp25Rates[bitRateIndex] : mp3Rates[bitRateIndex];
    const unsigned sampleRate = sampleRates[(at(s, offset + 2) & 0x0Cu) >> 2];
    const unsigned pad = (at(s, offset + 2) & 0x02u) >> 1;
    const unsigned scale = version == 1 ? 72 : 144;
    // The division drops the fraction, and the padding bit adds one byte.
    return bitRate * scale / sampleRate + (pad != 0 ? 1 : 0);
}

bool isMp3WithoutId3(std::string_view s) noexcept {
    if (!isMp3Header(s, 0)) return false;
    const std::size_t skipped = mp3FrameSize(s, 0);
    // A bit rate index of 0 gives a size of 0 or 1. Without the lower bound, a size of 0 would
    // test the first header again and accept it as its own successor.
    if (skipped < 4 || skipped > s.size()) return false;
    return isMp3Header(s, skipped);
}

bool isBinaryByte(unsigned char c) noexcept {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as they occur in
    // text. So are bytes from 0x80 up, which lets UTF-8 text through.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

template <std::size_t N>
std::string_view firstMatch(std::string_view input, const std::array<Row, N>& rows) noexcept {
    for (const Row& row : rows) {
        if (matches(input, row)) return row.Type;
    }
    // An empty view means no match, so a row's Type must not be empty.
    return {};
}

}  // namespace

// The first test that succeeds decides, and the signatures come before the binary scan because
// many of those formats contain binary bytes. An empty body fails each test and ends as
// text/plain. The result points to a string literal, so it may outlive the body.
std::string_view SniffContentType(std::string_view body) noexcept {
    const std::string_view header = body.substr(0, RESOURCE_HEADER);
    for (const std::string_view tag : HTML_TAGS) {
        if (matchesTag(header, tag)) return "text/html; charset=utf-8";
    }
    if (matches(header, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
    if (matches(header, "%PDF-")) return "application/pdf";
    if (const auto type = firstMatch(header, TEXT_ROWS); !type.empty()) return type;
    if (const auto type = firstMatch(header, IMAGE_ROWS); !type.empty()) return type;
    if (const auto type = firstMatch(header, MEDIA_ROWS); !type.empty()) return type;
    if (isMp4(header)) return "video/mp4";
    if (isWebm(header)) return "video/webm";
    if (isMp3WithoutId3(header)) return "audio/mpeg";
    if (const auto type = firstMatch(header, ARCHIVE_ROWS); !type.empty()) return type;
    for (const char c : header) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace platform::http
