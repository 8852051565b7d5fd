// The reference for the JSON decoders' fuzz targets: the same decoding rules over Boost.JSON's
// parser, an independent implementation of the JSON grammar. Under the callback's rules Boost.JSON
// 1.81 is told to let any byte through (strings are mended as the decoder under test mends them)
// and \u escapes of unpaired surrogates are rewritten to \uFFFD before parsing, since it refuses
// them; under StrictUtf8 it refuses both itself, as the rule asks. It recurses per level of
// nesting, so it needs a depth bound of its own.
#include "json_reference.hpp"

#include "platform/json/record_internal.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "platform/text/numbers.hpp"
#include "platform/text/utf8.hpp"

namespace reference {
namespace {

using platform::json::Outcome;
using platform::json::Rules;
using platform::json::Target;
using platform::json::detail::FindMember;

using boost::json::string_view;
using boost::system::error_code;

// Boost.JSON's parser descends one C++ call per level of nesting, so without a bound a deep enough
// input would overflow the fuzzer's stack. The decoder under test keeps one bit per level and is
// bound only by Rules::MaxDepth, so where that allows more, a text deeper than this one proves
// nothing either way: Decode calls it inconclusive.
constexpr std::size_t MAX_DEPTH = 10'000;

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the \u escape at `at` (pointing at the backslash), or -1.
int escapedUnit(std::string_view s, std::size_t at) noexcept {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int h = hexValue(s[i]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

// The parser refuses \u escapes of unpaired surrogates; our peers read them as U+FFFD. This
// rewrites each such escape to \uFFFD (same length, so positions stay). Escapes occur only inside
// strings of a well-formed text, and a backslash anywhere else makes the text malformed with or
// without the rewrite, so pairs can be scanned without tracking strings. Gives nothing when the
// text has no unpaired surrogate escape, the usual case.
std::optional<std::string> mendSurrogateEscapes(std::string_view text) {
    std::optional<std::string> mended;
    for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
         i = text.find('\\', i)) {
        const int unit = escapedUnit(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            i += 2;  // any other escape, "\\" included, is two bytes before its payload
            continue;
        }
        if (unit <= 0xDBFF) {
            const int next = escapedUnit(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (!mended) mended.emplace(text);
        mended->replace(i + 2, 4, "FFFD");
        i += 6;
    }
    return mended;
}

// Where the value that begins goes; as in the decoder under test, an element of a list is the
// list's Records target with Element set.
struct Place {
    const Target* Into = nullptr;
    bool Element = false;
};

// The events of boost::json::basic_parser, steered by the target tree. `pending_` is the place
// of a member's value (null: skip it); `skipDepth_` counts the containers being skipped.
class Handler {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Handler(const Target& root, const Rules& rules) : pending_{&root, false}, rules_(rules) {}

    bool fitting() const noexcept { return fitting_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
            return true;
        }
        const Place place = take();
        if (place.Element) {
            place.Into->beginElement();
            open_.push_back({place.Into, true, false});
        } else if (place.Into != nullptr && (place.Into->kind() == Target::Kind::Record ||
                                             place.Into->kind() == Target::Kind::RecordIfObject)) {
            if (place.Into->kind() == Target::Kind::RecordIfObject) place.Into->notePresent();
            open_.push_back({place.Into, false, false});
        } else {
            mismatch(place.Into);
            skipDepth_ = 1;
        }
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        if (skipDepth_ > 0) {
            --skipDepth_;
            return true;
        }
        if (open_.back().Element) open_.back().Into->endElement();
        open_.pop_back();
        return true;
    }
    bool on_array_begin(error_code&) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
            return true;
        }
        const Place place = take();
        if (!place.Element && place.Into != nullptr &&
            place.Into->kind() == Target::Kind::Records) {
            place.Into->beginList();
            open_.push_back({place.Into, false, true});
        } else {
            mismatch(objectOnly(place.Into));
            skipDepth_ = 1;
        }
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        if (skipDepth_ > 0) {
            --skipDepth_;
        } else {
            open_.pop_back();
        }
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (skipDepth_ == 0) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        if (skipDepth_ > 0) return true;
        key_.append(s.data(), s.size());
        pending_ = {FindMember(*open_.back().Into, key_, rules_.ExactKeys), false};
        key_.clear();
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (!stringStarted_) startString();
        if (string_ != nullptr) string_->append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        if (!stringStarted_) startString();
        if (string_ != nullptr) {
            string_->append(s.data(), s.size());
            // Boost.JSON checks UTF-8 itself under StrictUtf8; else it lets any byte through.
            if (!rules_.StrictUtf8) {
                *string_ = platform::text::ToValidUtf8PerByte(std::move(*string_));
            }
        }
        string_ = nullptr;
        stringStarted_ = false;
        return true;
    }

    bool on_number_part(string_view s, error_code&) {
        if (skipDepth_ == 0) number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t v, string_view s, error_code&) {
        const Target* target = scalarTarget();
        if (target != nullptr && target->kind() == Target::Kind::Int64) {
            target->int64() = v;
            number_.clear();
            return true;
        }
        return number(target, s);
    }
    // Above the signed 64-bit range, or with a fraction or an exponent: fits no Int64.
    bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(scalarTarget(), s); }
    bool on_double(double, string_view s, error_code&) { return number(scalarTarget(), s); }
    bool on_bool(bool b, error_code&) {
        const Target* target = scalarTarget();
        if (target != nullptr && target->kind() == Target::Kind::Bool) {
            target->boolean() = b;
        } else {
            mismatch(target);
        }
        return true;
    }
    bool on_null(error_code&) {
        scalarTarget();  // fills nothing, but is no element of a list
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    // A container being filled.
    struct Open {
        const Target* Into;
        bool Element;  // an element of Into's list
        bool Array;    // Into's list itself
    };

    void mismatch(const Target* target) noexcept {
        if (target != nullptr) fitting_ = false;
    }

    // The place of the value that begins (outside skipped containers).
    Place take() {
        if (!open_.empty() && open_.back().Array) return {open_.back().Into, true};
        return std::exchange(pending_, Place{});
    }

    // The target of the scalar that begins, null when nothing takes it; an element of a list
    // takes no scalar.
    const Target* scalarTarget() {
        if (skipDepth_ > 0) return nullptr;
        const Place place = take();
        if (place.Element) {
            fitting_ = false;
            return nullptr;
        }
        return objectOnly(place.Into);
    }

    // A record that only an object fills takes no other value, and does not mind it either.
    static const Target* objectOnly(const Target* target) noexcept {
        return target != nullptr && target->kind() == Target::Kind::RecordIfObject ? nullptr
                                                                                   : target;
    }

    // A number for a target that is not an Int64 (or one it does not fit): a Double reads the
    // text itself, exactly.
    bool number(const Target* target, string_view s) {
        number_.append(s.data(), s.size());
        if (target != nullptr && target->kind() == Target::Kind::Double) {
            const auto value = platform::text::ParseDouble(number_);
            if (value) {
                target->real() = *value;
            } else {
                fitting_ = false;
            }
        } else {
            mismatch(target);
        }
        number_.clear();
        return true;
    }

    void startString() {
        stringStarted_ = true;
        const Target* target = scalarTarget();
        if (target != nullptr && target->kind() == Target::Kind::Text) {
            string_ = &target->text();
            string_->clear();
        } else {
            mismatch(target);
        }
    }

    Place pending_;
    const Rules& rules_;
    std::size_t skipDepth_ = 0;
    // Containers being filled, innermost last; as deep as the target tree, not as the text.
    boost::container::small_vector<Open, 4> open_;
    std::string key_;
    std::string number_;             // the text of the number being read, when split
    std::string* string_ = nullptr;  // the text being filled by the current string, if any
    bool stringStarted_ = false;
    bool fitting_ = true;
};

}  // namespace

Outcome Decode(std::string_view text, const Target& into, const Rules& rules, bool& conclusive) {
    std::optional<std::string> mended;
    if (!rules.StrictUtf8) mended = mendSurrogateEscapes(text);
    if (mended) text = *mended;

    boost::json::parse_options options;
    options.allow_invalid_utf8 = !rules.StrictUtf8;  // else mended per string (Handler::on_string)
    options.max_depth = std::min(rules.MaxDepth, MAX_DEPTH);
    boost::json::basic_parser<Handler> parser(options, into, rules);
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // Limits of Boost.JSON's own, not of the JSON grammar: numbers whose exponent it cannot hold,
    // and nesting past MAX_DEPTH where the rules allow more.
    conclusive = ec != boost::json::error::exponent_overflow &&
                 (ec != boost::json::error::too_deep || rules.MaxDepth <= MAX_DEPTH);
    Outcome outcome;
    outcome.WellFormed = !ec && parser.done() && (!rules.WholeText || used == text.size());
    outcome.Fitting = outcome.WellFormed && parser.handler().fitting();
    return outcome;
}

}  // namespace reference
