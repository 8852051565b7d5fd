#include "platform/json/record.hpp"

#include "platform/json/record_internal.hpp"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/container/small_vector.hpp>

#include "platform/text/escape.hpp"
#include "platform/text/lower.hpp"
#include "platform/text/numbers.hpp"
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

const Target* FindFoldedMember(const Target& record, std::string_view key) noexcept {
    const Member* members = record.members();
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
// With TRACK_HIGH, `high` is set when the run holds a byte above 0x7F, the only bytes UTF-8 can
// reject, so that StrictUtf8 checks only the runs that have one (most texts have none). Inlined
// into its callers, where `high` stays in a register.
template <bool TRACK_HIGH>
[[gnu::always_inline]] inline const char* plainRunEnd(const char* p, const char* end,
                                                      bool& high) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes));  // bytes <= 0x1F, unsigned
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        if constexpr (TRACK_HIGH) {
            const auto highs = static_cast<unsigned>(_mm_movemask_epi8(bytes));  // the top bits
            if (mask != 0) {
                const int at = __builtin_ctz(mask);
                if ((highs & ((1u << at) - 1)) != 0) high = true;
                return p + at;
            }
            if (highs != 0) high = true;
        } else if (mask != 0) {
            return p + __builtin_ctz(mask);
        }
        p += 16;
    }
#endif
    for (; p != end && *p != '"' && *p != '\\'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20) break;
        if (TRACK_HIGH && byte >= 0x80) high = true;
    }
    return p;
}

// Where the value being read goes: its target (null: the value is only checked), or, as an
// element of the list of a Records target, that target's element.
struct Place {
    const Target* Into = nullptr;
    bool Element = false;
};

// One pass over the text (RFC 8259), without recursion: containers are kept on a stack of one
// bit each, so any depth that fits the body costs no more than the body. Values go to the
// target of their place, or are only checked when nothing wants them. STRICT_UTF8 is
// Rules::StrictUtf8, fixed at compile time (see Decode).
template <bool STRICT_UTF8>
class Reader {
public:
    Reader(std::string_view text, const Target& root, const Rules& rules) noexcept
        : p_(text.data()), end_(text.data() + text.size()), root_(root), rules_(rules) {}

    // Reads the first value; false when the text does not begin with a well-formed one (or,
    // with WholeText, is more than that value).
    bool read() {
        Place place{&root_, false};
        for (;;) {
            skipWhitespace();
            if (p_ == end_) return false;
            // A place of a kind from RecordIfObject on needs a look at the value first; one
            // comparison passes over every other.
            bool complete = true;    // a scalar, or an empty container, has been read whole
            const char first = *p_;  // kept across lookFirst, which moves p_ only for Taken
            if (place.Into != nullptr && place.Into->kind() >= Target::Kind::RecordIfObject) {
                const Look look = lookFirst(place);
                if (look == Look::Failed) return false;
                // Past the reading of a value, on the one path that has read it already: a
                // flag tested after every value would cost the callback's bodies more.
                if (look == Look::Taken) goto afterValue;
            }
            if (first == '{') {
                ++p_;
                const Target* record = place.Into;
                if (place.Element) {
                    record->beginElement();
                } else if (record != nullptr && record->kind() == Target::Kind::RecordIfObject) {
                    record->notePresent();
                } else if (record != nullptr && record->kind() != Target::Kind::Record) {
                    fitting_ = false;
                    record = nullptr;
                }
                if (!open(true, record, place.Element)) return false;
                skipWhitespace();
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    close();
                } else {
                    if (!readKey(place)) return false;
                    complete = false;
                }
            } else if (first == '[') {
                ++p_;
                const Target* list = place.Into;
                if (list != nullptr && !place.Element &&
                    (list->kind() == Target::Kind::Records ||
                     list->kind() == Target::Kind::RawTexts)) {
                    list->beginList();
                } else {
                    mismatch(place);  // an array as an element, or for any other target
                    list = nullptr;
                }
                if (!open(false, list, false)) return false;
                skipWhitespace();
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                    close();
                } else {
                    place = elementPlace();
                    complete = false;
                }
            } else if (!readScalar(place)) {
                return false;
            }
            if (!complete) continue;
        afterValue:
            // After a complete value: a separator and the next value, or closers.
            for (;;) {
                if (depth_ == 0) return finish();
                skipWhitespace();
                if (p_ == end_) return false;
                const bool object = inObject();
                if (*p_ == ',') {
                    ++p_;
                    if (object) {
                        if (!readKey(place)) return false;
                    } else {
                        place = elementPlace();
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
    enum class Look {
        Read,    // read the value into the place as it now is
        Taken,   // it has been read whole: a scalar kept as its text
        Failed,  // it is not well-formed
    };

    // Before a value whose place is a RecordIfObject or a kind after it: anything but an object
    // for a record that only an object fills is an unknown member (an element's place is its
    // list, so never this kind); a value kept as its text (a RawText, or an element of a
    // RawTexts list) is only checked, and taken whole where it ends: a scalar here, a container
    // where it closes (rawOpen_). Out of line: the callback's bodies meet it once.
    [[gnu::noinline]] Look lookFirst(Place& place) {
        const Target* target = place.Into;
        const Target::Kind kind = target->kind();
        if (kind == Target::Kind::RecordIfObject) {
            if (*p_ != '{') place.Into = nullptr;
            return Look::Read;
        }
        if (kind != Target::Kind::RawText && !(kind == Target::Kind::RawTexts && place.Element)) {
            return Look::Read;
        }
        place = {};
        if (*p_ == '{' || *p_ == '[') {
            rawOpen_ = {depth_ + 1, p_, target};
            return Look::Read;
        }
        const char* start = p_;
        if (!readScalar(place)) return Look::Failed;
        keepRaw(*target, start);
        return Look::Taken;
    }

    void mismatch(const Target* target) noexcept {
        if (target != nullptr) fitting_ = false;
    }
    void mismatch(const Place& place) noexcept { mismatch(place.Into); }

    bool finish() noexcept {
        if (!rules_.WholeText) return true;
        skipWhitespace();
        return p_ == end_;
    }

    void skipWhitespace() noexcept {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool inObject() const noexcept {
        return (kinds_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1u;
    }

    // Opens a container that fills `into` (a record, an element, or a list; null when it is
    // only checked); false past the depth bound.
    bool open(bool object, const Target* into, bool element) {
        if (depth_ >= rules_.MaxDepth) return false;
        if (depth_ % 64 == 0) kinds_.push_back(0);
        if (object) kinds_[depth_ / 64] |= std::uint64_t{1} << (depth_ % 64);
        ++depth_;
        if (into != nullptr) filling_.push_back({depth_, into, element});
        return true;
    }

    [[gnu::always_inline]] inline void close() {
        if (!filling_.empty() && filling_.back().Depth == depth_) {
            if (filling_.back().Element) filling_.back().Into->endElement();
            filling_.pop_back();
        }
        if (rawOpen_.Into != nullptr && rawOpen_.Depth == depth_) {
            keepRaw(*rawOpen_.Into, rawOpen_.Start);
            rawOpen_ = {};
        }
        --depth_;
        kinds_[depth_ / 64] &= ~(std::uint64_t{1} << (depth_ % 64));
        if (depth_ % 64 == 0) kinds_.pop_back();
    }

    // The text of a value kept as it stands, from `start` to where the reader is now (just past
    // the value): into a RawText, or at the end of a RawTexts list.
    void keepRaw(const Target& raw, const char* start) {
        const auto size = static_cast<std::size_t>(p_ - start);
        if (raw.kind() == Target::Kind::RawText) {
            raw.text().assign(start, size);
        } else {
            raw.rawTexts().emplace_back(start, size);
        }
    }

    // The target filled by the container at the current depth: in an object the record (or
    // element) whose members its keys name, in an array the list; null when only checked.
    const Target* current() const noexcept {
        return !filling_.empty() && filling_.back().Depth == depth_ ? filling_.back().Into
                                                                    : nullptr;
    }

    // The place of the next element of the array at the current depth.
    Place elementPlace() const noexcept {
        const Target* list = current();
        return {list, list != nullptr};
    }

    // A key, its colon, and in `place` where its value goes. A key without escapes, the usual
    // case, is matched where it stands in the text.
    bool readKey(Place& place) {
        skipWhitespace();
        if (p_ == end_ || *p_ != '"') return false;
        const Target* record = current();
        std::string_view key;
        const char* start = p_ + 1;
        bool high = false;
        const char* plainEnd = plainRunEnd<STRICT_UTF8>(start, end_, high);
        if (plainEnd != end_ && *plainEnd == '"') {
            key = std::string_view(start, static_cast<std::size_t>(plainEnd - start));
            if (STRICT_UTF8 && high && !text::IsValidUtf8(key)) return false;
            p_ = plainEnd + 1;
        } else {
            if (!readEscapedKey(record != nullptr)) return false;
            key = key_;
        }
        skipWhitespace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        place = {record != nullptr ? FindMember(*record, key, rules_.ExactKeys) : nullptr, false};
        return true;
    }

    // A key with escapes, decoded into key_ when `keep`. Out of line, so that readKey's usual
    // path keeps fewer registers to save.
    [[gnu::noinline]] bool readEscapedKey(bool keep) {
        key_.clear();
        return readString(keep ? &key_ : nullptr);
    }

    // Inlined wherever it is called, so that lookFirst's call of it leaves read()'s as it was.
    [[gnu::always_inline]] inline bool readScalar(const Place& place) {
        if (place.Element) fitting_ = false;  // an element of a list is an object
        const Target* target = place.Element ? nullptr : place.Into;
        const char c = *p_;
        if (c == '"') {
            const bool text = target != nullptr && target->kind() == Target::Kind::Text;
            if (!text) mismatch(target);
            std::string* out = text ? &target->text() : nullptr;
            if (out != nullptr) out->clear();
            if (!readString(out)) return false;
            // Escapes never produce a continuation byte first, so mending raw bytes and decoded
            // escapes together gives what mending the raw runs alone would.
            if (!STRICT_UTF8 && out != nullptr && !text::IsValidUtf8(*out)) {
                *out = text::ToValidUtf8PerByte(std::move(*out));
            }
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return readNumber(target);
        if (literal("null")) return true;  // fills nothing
        const bool truth = literal("true");
        if (truth || literal("false")) {
            if (target != nullptr && target->kind() == Target::Kind::Bool) {
                target->boolean() = truth;
            } else {
                mismatch(target);
            }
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
    // without fraction or exponent in the signed 64-bit range; a Double one any number within
    // the range of a double.
    [[gnu::always_inline]] inline bool readNumber(const Target* target) {
        const char* start = p_;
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
        if (target->kind() == Target::Kind::Double) {
            // The text is a JSON number, one of the forms ParseDouble reads; it fails only when
            // the number is beyond the range of a double.
            const auto value =
                text::ParseDouble(std::string_view(start, static_cast<std::size_t>(p_ - start)));
            if (value) {
                target->real() = *value;
            } else {
                fitting_ = false;
            }
            return true;
        }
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
    // bytes below 0x20 are malformed; any other raw byte is taken (mended to UTF-8 later), or
    // with StrictUtf8 it must be part of a valid sequence. A multi-byte sequence holds no quote
    // or backslash, so checking each run between escapes checks the whole string.
    bool readString(std::string* out) {
        ++p_;  // the opening quote
        for (;;) {
            const char* run = p_;
            bool runHigh = false;
            p_ = plainRunEnd<STRICT_UTF8>(p_, end_, runHigh);
            const std::string_view plain(run, static_cast<std::size_t>(p_ - run));
            if (STRICT_UTF8 && runHigh && !text::IsValidUtf8(plain)) return false;
            if (out != nullptr && !plain.empty()) out->append(plain);
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_;  // the backslash
            if (p_ == end_) return false;
            const char e = *p_++;
            char escaped = 0;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    escaped = e;
                    break;
                case 'b':
                    escaped = '\b';
                    break;
                case 'f':
                    escaped = '\f';
                    break;
                case 'n':
                    escaped = '\n';
                    break;
                case 'r':
                    escaped = '\r';
                    break;
                case 't':
                    escaped = '\t';
                    break;
                case 'u': {
                    const int first = unit();
                    if (first < 0) return false;
                    unsigned cp = static_cast<unsigned>(first);
                    if (first >= 0xD800 && first <= 0xDFFF) {
                        bool paired = false;  // a high surrogate, then an escaped low one
                        if (first <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            const char* back = p_;
                            p_ += 2;
                            const int second = unit();
                            if (second < 0) return false;
                            if (second >= 0xDC00 && second <= 0xDFFF) {
                                cp = 0x10000 + ((static_cast<unsigned>(first) - 0xD800) << 10) +
                                     (static_cast<unsigned>(second) - 0xDC00);
                                paired = true;
                            } else {
                                p_ = back;  // the next escape stands on its own
                            }
                        }
                        if (!paired) {
                            if (STRICT_UTF8) return false;
                            cp = 0xFFFD;
                        }
                    }
                    if (out != nullptr) text::AppendCodePoint(*out, cp);
                    continue;
                }
                default:
                    return false;
            }
            if (out != nullptr) out->push_back(escaped);
        }
    }

    // A container that fills a target, at the depth it opened.
    struct Filling {
        std::size_t Depth;
        const Target* Into;
        bool Element;  // an element of Into's list, which takes it when it closes
    };

    const char* p_;
    const char* end_;
    const Target& root_;
    const Rules rules_;  // a copy, which the compiler knows no store in the loop can change
    std::size_t depth_ = 0;
    // Bit set: the container at that depth is an object. 256 levels before it allocates.
    boost::container::small_vector<std::uint64_t, 4> kinds_;
    boost::container::small_vector<Filling, 4> filling_;  // as deep as the target tree
    // The container being kept as its text, with the depth it opened at and where it began
    // (Into null: none). One at most: nothing inside it is a target.
    struct RawOpen {
        std::size_t Depth = 0;
        const char* Start = nullptr;
        const Target* Into = nullptr;
    };
    RawOpen rawOpen_;
    std::string key_;
    bool fitting_ = true;
};

template <bool STRICT_UTF8>
Outcome decodeWith(std::string_view text, const Target& into, const Rules& rules) {
    Reader<STRICT_UTF8> reader(text, into, rules);
    Outcome outcome;
    outcome.WellFormed = reader.read();
    outcome.Fitting = outcome.WellFormed && reader.fitting();
    return outcome;
}

}  // namespace

// The reader is compiled once for each UTF-8 rule, so that the callback's keys and strings pay
// for no check they do not make.
Outcome Decode(std::string_view text, const Target& into, const Rules& rules) {
    return rules.StrictUtf8 ? decodeWith<true>(text, into, rules)
                            : decodeWith<false>(text, into, rules);
}

}  // namespace platform::json
