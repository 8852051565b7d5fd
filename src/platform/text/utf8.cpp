#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace platform::text {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// One step of the Encoding Standard's UTF-8 decoder from s[i] (i < s.size()).
struct Step {
    std::size_t Length;  // bytes consumed: the sequence, or its maximal subpart when invalid
    bool Valid;
    bool Truncated;  // invalid only because the input ended inside a valid prefix
};

Step step(std::string_view s, std::size_t i) {
    const auto lead = static_cast<std::uint8_t>(s[i]);
    if (lead < 0x80) return {1, true, false};
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the first trail byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // no overlongs
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;  // no overlongs
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false, false};
    }
    std::size_t n = 1;
    for (std::size_t k = 0; k < need; ++k, ++n) {
        if (i + n >= s.size()) return {n, false, true};
        const auto b = static_cast<std::uint8_t>(s[i + n]);
        if (b < lo || b > hi) return {n, false, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {n, true, false};
}

}  // namespace

// Eight bytes at a time, since pages are mostly ASCII markup.
std::size_t SkipAscii(std::string_view s, std::size_t i) {
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if (word & HIGH) break;
        i += 8;
    }
    while (i < s.size() && static_cast<std::uint8_t>(s[i]) < 0x80) ++i;
    return i;
}

std::size_t ValidUtf8Prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (true) {
        i = SkipAscii(bytes, i);
        if (i == bytes.size()) return i;
        const Step st = step(bytes, i);
        if (!st.Valid) return i;
        i += st.Length;
    }
}

std::size_t ValidSequenceLength(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const Step st = step(bytes, 0);
    return st.Valid ? st.Length : 0;
}

bool IsIncompleteUtf8Sequence(std::string_view bytes) {
    return !bytes.empty() && step(bytes, 0).Truncated;
}

namespace {

// `bytes` appended to `out` with U+FFFD in place of each part that begins no valid sequence: a
// maximal subpart at a time (the Encoding Standard's decoder), or with `perByte` a byte at a time.
void appendMended(std::string& out, std::string_view bytes, bool perByte) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t valid = i + ValidUtf8Prefix(bytes.substr(i));
        out.append(bytes.substr(i, valid - i));
        if (valid == bytes.size()) return;
        out.append(REPLACEMENT);
        i = valid + (perByte ? 1 : step(bytes, valid).Length);
    }
}

std::string mended(std::string bytes, bool perByte) {
    if (IsValidUtf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    appendMended(out, bytes, perByte);
    return out;
}

}  // namespace

void AppendValidUtf8PerSubpart(std::string& out, std::string_view bytes) {
    appendMended(out, bytes, false);
}

std::string ToValidUtf8PerSubpart(std::string bytes) { return mended(std::move(bytes), false); }

std::string ToValidUtf8PerByte(std::string bytes) { return mended(std::move(bytes), true); }

void AppendCodePoint(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        out.append(REPLACEMENT);
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace platform::text
