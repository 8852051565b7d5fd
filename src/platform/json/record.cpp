#include "platform/json/record.hpp"

#include "platform/json/record_internal.hpp"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/container/small_vector.hpp>

#include "platform/text/escape.hpp"
#include "platform/text/lower.hpp"
#include "platform/text/utf8.hpp"

namespace platform::json {
namespace {

// Equality under simple case folding, for an ASCII member key against any JSON key.
bool equalFold(std::string_view key, std::string_view member) noexcept {
    std::size_t k = 0;
    for (const char m : member) {
        if (k >= key.size()) return false;
        char c = key[k];
        if (key.compare(k, 2, "\xC5\xBF") == 0) {  // U+017F LATIN SMALL LETTER LONG S
            c = 's';
            k += 2;
        } else if (key.compare(k, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
            c = 'k';
            k += 3;
        } else {
            ++k;
        }
        if (text::AsciiLower(c) != text::AsciiLower(m)) return false;
    }
    return k == key.size();
}

}  // namespace

namespace detail {

const Target* FindMember(const Target& record, std::string_view key) noexcept {
    const Member* members = record.members();
    for (std::size_t i = 0; i < record.memberCount(); ++i) {
        const std::string_view m = members[i].Key;
        if (m.size() == key.size() && (m.empty() || m[0] == key[0]) && m == key) {
            return &members[i].Value;
        }
    }
    for (std::size_t i = 0; i < record.memberCount(); ++i) {
        if (equalFold(key, members[i].Key)) return &members[i].Value;
    }
    return nullptr;
}

}  // namespace detail

namespace {

using detail::FindMember;

// The end of the run of string bytes from `p` that need no attention: not a quote, not a
// backslash, not below 0x20. Sixteen bytes at a time where SSE2 is there (every x86-64).
const char* plainRunEnd(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes));  // bytes <= 0x1F, unsigned
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
}

// One pass over the text (RFC 8259), without recursion: containers are kept on a stack of one
// bit each, so any depth that fits the body costs no more than the body. Values go to the
// target of their place (`pending`), or are only checked when nothing wants them.
class Reader {
public:
    Reader(std::string_view text, const Target& root) noexcept
        : p_(text.data()), end_(text.data() + text.size()), root_(root) {}

    // Reads the first value; false when the text does not begin with a well-formed one.
    bool read() {
        const Target* target = &root_;
        for (;;) {
            skipWhitespace();
            if (p_ == end_) return false;
            bool complete = true;  // a scalar, or an empty container, has been read whole
            if (*p_ == '{') {
                ++p_;
                const bool record = target != nullptr && target->kind() == Target::Kind::Record;
                if (!record) mismatch(target);
                open(true, record ? target : nullptr);
                skipWhitespace();
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    close();
                } else {
                    if (!readKey(target)) return false;
                    complete = false;
                }
            } else if (*p_ == '[') {
                ++p_;
                mismatch(target);  // no target takes an array
                open(false, nullptr);
                skipWhitespace();
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                    close();
                } else {
                    target = nullptr;
                    complete = false;
                }
            } else if (!readScalar(target)) {
                return false;
            }
            if (!complete) continue;
            // After a complete value: a separator and the next value, or closers.
            for (;;) {
                if (depth_ == 0) return true;
                skipWhitespace();
                if (p_ == end_) return false;
                const bool object = inObject();
                if (*p_ == ',') {
                    ++p_;
                    if (object) {
                        if (!readKey(target)) return false;
                    } else {
                        target = nullptr;
                    }
                    break;
                }
                if (*p_ != (object ? '}' : ']')) return false;
                ++p_;
                close();
            }
        }
    }

    bool fitting() const noexcept { return fitting_; }

private:
    void mismatch(const Target* target) noexcept {
        if (target != nullptr) fitting_ = false;
    }

    void skipWhitespace() noexcept {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool inObject() const noexcept {
        return (kinds_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1u;
    }

    void open(bool object, const Target* record) {
        if (depth_ % 64 == 0) kinds_.push_back(0);
        if (object) kinds_[depth_ / 64] |= std::uint64_t{1} << (depth_ % 64);
        ++depth_;
        if (record != nullptr) records_.push_back({depth_, record});
    }

    void close() {
        if (!records_.empty() && records_.back().Depth == depth_) records_.pop_back();
        --depth_;
        kinds_[depth_ / 64] &= ~(std::uint64_t{1} << (depth_ % 64));
        if (depth_ % 64 == 0) kinds_.pop_back();
    }

    // The record being filled at the current depth, or null inside a skipped object.
    const Target* currentRecord() const noexcept {
        return !records_.empty() && records_.back().Depth == depth_ ? records_.back().Record
                                                                    : nullptr;
    }

    // A key, its colon, and in `target` where its value goes (null: skipped). A key without
    // escapes, the usual case, is matched where it stands in the text.
    bool readKey(const Target*& target) {
        skipWhitespace();
        if (p_ == end_ || *p_ != '"') return false;
        const Target* record = currentRecord();
        std::string_view key;
        const char* start = p_ + 1;
        const char* plainEnd = plainRunEnd(start, end_);
        if (plainEnd != end_ && *plainEnd == '"') {
            key = std::string_view(start, static_cast<std::size_t>(plainEnd - start));
            p_ = plainEnd + 1;
        } else {
            key_.clear();
            if (!readString(record != nullptr ? &key_ : nullptr)) return false;
            key = key_;
        }
        skipWhitespace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        target = record != nullptr ? FindMember(*record, key) : nullptr;
        return true;
    }

    bool readScalar(const Target* target) {
        const char c = *p_;
        if (c == '"') {
            const bool text = target != nullptr && target->kind() == Target::Kind::Text;
            if (!text) mismatch(target);
            std::string* out = text ? &target->text() : nullptr;
            if (out != nullptr) out->clear();
            if (!readString(out)) return false;
            // Escapes never produce a continuation byte first, so mending raw bytes and decoded
            // escapes together gives what mending the raw runs alone would.
            if (out != nullptr && !text::IsValidUtf8(*out)) {
                *out = text::ToValidUtf8PerByte(std::move(*out));
            }
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return readNumber(target);
        if (literal("null")) return true;  // fills nothing
        if (literal("true") || literal("false")) {
            mismatch(target);
            return true;
        }
        return false;
    }

    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?  An Int64 target takes an integer
    // without fraction or exponent in the signed 64-bit range.
    bool readNumber(const Target* target) {
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
        } else {
            for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
                const auto digit = static_cast<std::uint64_t>(*p_ - '0');
                if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
                magnitude = magnitude * 10 + digit;
            }
        }
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        if (target == nullptr) return true;
        constexpr std::uint64_t positiveLimit = INT64_MAX;
        const bool fits = target->kind() == Target::Kind::Int64 && integer && !overflow &&
                          magnitude <= positiveLimit + (negative ? 1 : 0);
        if (!fits) {
            fitting_ = false;
            return true;
        }
        target->int64() = !negative                        ? static_cast<std::int64_t>(magnitude)
                          : magnitude == positiveLimit + 1 ? INT64_MIN
                                                           : -static_cast<std::int64_t>(magnitude);
        return true;
    }

    bool digits() noexcept {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    // The four hexadecimal digits of a \u escape at p_ (past the "\u"), or -1.
    int unit() noexcept {
        if (end_ - p_ < 4) return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = text::HexValue(p_[i]);
            if (h < 0) return -1;
            value = value * 16 + h;
        }
        p_ += 4;
        return value;
    }

    // A string from its opening quote; decoded into `out` (appended) unless it is null. Raw
    // bytes below 0x20 are malformed; any other raw byte is taken (mended to UTF-8 later).
    bool readString(std::string* out) {
        ++p_;  // the opening quote
        for (;;) {
            const char* run = p_;
            p_ = plainRunEnd(p_, end_);
            if (out != nullptr) out->append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_;  // the backslash
            if (p_ == end_) return false;
            const char e = *p_++;
            char plain = 0;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    plain = e;
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    const int first = unit();
                    if (first < 0) return false;
                    unsigned cp = static_cast<unsigned>(first);
                    if (first >= 0xD800 && first <= 0xDFFF) {
                        cp = 0xFFFD;  // unpaired, unless a low surrogate follows a high one
                        if (first <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            const char* back = p_;
                            p_ += 2;
                            const int second = unit();
                            if (second < 0) return false;
                            if (second >= 0xDC00 && second <= 0xDFFF) {
                                cp = 0x10000 + ((static_cast<unsigned>(first) - 0xD800) << 10) +
                                     (static_cast<unsigned>(second) - 0xDC00);
                            } else {
                                p_ = back;  // the next escape stands on its own
                            }
                        }
                    }
                    if (out != nullptr) text::AppendCodePoint(*out, cp);
                    continue;
                }
                default:
                    return false;
            }
            if (out != nullptr) out->push_back(plain);
        }
    }

    struct OpenRecord {
        std::size_t Depth;
        const Target* Record;
    };

    const char* p_;
    const char* end_;
    const Target& root_;
    std::size_t depth_ = 0;
    // Bit set: the container at that depth is an object. 256 levels before it allocates.
    boost::container::small_vector<std::uint64_t, 4> kinds_;
    boost::container::small_vector<OpenRecord, 4> records_;  // as deep as the target tree
    std::string key_;
    bool fitting_ = true;
};

}  // namespace

Outcome DecodeFirstValue(std::string_view text, const Target& into) {
    Reader reader(text, into);
    Outcome outcome;
    outcome.WellFormed = reader.read();
    outcome.Fitting = outcome.WellFormed && reader.fitting();
    return outcome;
}

}  // namespace platform::json
