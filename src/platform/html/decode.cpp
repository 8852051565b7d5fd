#include "platform/html/decode.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "platform/html/encoding_tables.hpp"
#include "platform/text/utf8.hpp"

namespace platform::html {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

struct ConverterClose {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// ASCII runs are copied whole; each other byte goes through `decodeHigh`.
template <class DecodeHigh>
std::string decodeByByte(std::string_view bytes, DecodeHigh decodeHigh) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t j = text::SkipAscii(bytes, i);
        out.append(bytes.substr(i, j - i));
        if (j == bytes.size()) break;
        text::AppendCodePoint(out, decodeHigh(byteAt(bytes, j)));
        i = j + 1;
    }
    return out;
}

// Joins UTF-16 code units into UTF-8 the Encoding Standard's way: a leading surrogate followed
// by a trailing one makes one code point; any other surrogate becomes U+FFFD, and the unit after
// a lone leading surrogate is decoded on its own.
class Utf16Joiner {
public:
    explicit Utf16Joiner(std::string& out) noexcept : out_(out) {}

    void Put(char32_t unit) {
        if (lead_ != 0) {
            const char32_t lead = std::exchange(lead_, 0);
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                text::AppendCodePoint(out_, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                return;
            }
            text::AppendCodePoint(out_, REPLACEMENT);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_ = unit;
        } else {
            text::AppendCodePoint(out_, unit);  // a lone trailing surrogate appends U+FFFD
        }
    }

    // The input has ended: a leading surrogate still waiting, or a byte short of a whole unit,
    // is one U+FFFD (both together are one as well).
    void Finish(bool cutUnit = false) {
        if (std::exchange(lead_, 0) != 0 || cutUnit) text::AppendCodePoint(out_, REPLACEMENT);
    }

private:
    std::string& out_;
    char32_t lead_ = 0;
};

std::string decodeUtf16(std::string_view bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    Utf16Joiner joiner(out);
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t hi = byteAt(bytes, bigEndian ? i : i + 1);
        const char32_t lo = byteAt(bytes, bigEndian ? i + 1 : i);
        joiner.Put(hi << 8 | lo);
    }
    joiner.Finish(i < bytes.size());
    return out;
}

// The ICU converter whose mapping is the standard's decoder for a multi-byte encoding. Chosen
// from the standard's encoding, never from the page's label: ICU reads some labels differently
// ("latin1", "ascii"), and for some encodings the standard's decoder is a superset of the one
// ICU files under the same name.
const char* icuConverterName(Encoding encoding) {
    switch (encoding) {
        case Encoding::Gbk:  // the standard decodes GBK with its gb18030 decoder
        case Encoding::Gb18030:
            return "gb18030";
        case Encoding::Big5:
            // The standard's Big5 index holds the HKSCS extensions; ICU's Big5-HKSCS is the
            // nearest (it differs in a few pairs, such as the four the standard decodes to a
            // letter with a combining mark, which ICU maps into the private use area).
            return "ibm-1375_P100-2008";
        case Encoding::EucJp:
            return "EUC-JP";
        case Encoding::Iso2022Jp:
            return "ISO_2022,locale=ja,version=0";
        case Encoding::ShiftJis:  // the standard's Shift_JIS is Microsoft's code page 932
            return "windows-31j";
        case Encoding::EucKr:  // the standard's EUC-KR index is code page 949's
            return "windows-949-2000";
        default:
            return nullptr;
    }
}

// What does not decode becomes U+FFFD. ICU's own substitution writes U+001A instead for a
// single bad byte in the converters that have a one-byte substitution character.
void substituteReplacement(const void* /*context*/, UConverterToUnicodeArgs* args,
                           const char* /*bytes*/, int32_t /*length*/,
                           UConverterCallbackReason reason, UErrorCode* err) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    static const UChar replacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

std::string decodeWithIcu(std::string_view bytes, const char* converterName) {
    UErrorCode err = U_ZERO_ERROR;
    Converter cnv(ucnv_open(converterName, &err));
    if (U_FAILURE(err) || !cnv) {
        // Only when ICU's data is missing: keep the ASCII markup readable.
        std::string out;
        text::AppendValidUtf8PerSubpart(out, bytes);
        return out;
    }
    ucnv_setToUCallBack(cnv.get(), substituteReplacement, nullptr, nullptr, nullptr, &err);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<UChar, 4096> buf{};
    const char* source = bytes.data();
    const char* const sourceEnd = bytes.data() + bytes.size();
    // ICU writes UTF-16, and a surrogate pair may straddle two fills of the buffer.
    Utf16Joiner joiner(out);
    while (true) {
        UChar* target = buf.data();
        err = U_ZERO_ERROR;
        ucnv_toUnicode(cnv.get(), &target, buf.data() + buf.size(), &source, sourceEnd, nullptr,
                       true, &err);
        for (const UChar* p = buf.data(); p != target; ++p) joiner.Put(*p);
        if (err != U_BUFFER_OVERFLOW_ERROR) break;  // done, or a failure: keep what came
    }
    joiner.Finish();
    return out;
}

}  // namespace

std::string DecodeToUtf8(std::string bytes, Encoding encoding) {
    if (const auto* table = detail::SingleByteTableFor(encoding)) {
        return decodeByByte(
            bytes, [table](std::uint8_t b) { return char32_t{table->CodePoints[b - 0x80]}; });
    }
    switch (encoding) {
        case Encoding::Utf8:
            return text::ToValidUtf8PerSubpart(std::move(bytes));
        case Encoding::Utf16Be:
            return decodeUtf16(bytes, true);
        case Encoding::Utf16Le:
            return decodeUtf16(bytes, false);
        case Encoding::XUserDefined:
            return decodeByByte(bytes,
                                [](std::uint8_t b) { return char32_t{0xF780u + b - 0x80u}; });
        case Encoding::Replacement: {
            std::string out;
            if (!bytes.empty()) text::AppendCodePoint(out, REPLACEMENT);
            return out;
        }
        default:
            break;
    }
    return decodeWithIcu(bytes, icuConverterName(encoding));
}

}  // namespace platform::html
