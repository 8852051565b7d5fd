// The reference for fuzz_message_request: the same decoding rules over Boost.JSON's parser, an
// independent implementation of the JSON grammar. Boost.JSON 1.81 refuses \u escapes of unpaired
// surrogates (rewritten to \uFFFD before parsing) and recurses per level of nesting, so it needs a
// depth bound that the decoder under test does not have.
#include "json_reference.hpp"

#include "platform/json/record_internal.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "platform/text/utf8.hpp"

namespace reference {
namespace {

using platform::json::Outcome;
using platform::json::Target;

using boost::json::string_view;
using boost::system::error_code;

// Boost.JSON's parser descends one C++ call per level of nesting, so without a bound a deep enough
// input would overflow the fuzzer's stack. The decoder under test keeps one bit per level and has
// no bound, so a text deeper than this one proves nothing either way: DecodeFirstValue calls it
// inconclusive.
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

// The events of boost::json::basic_parser, steered by the target tree. `pending_` is the target
// of the next value (null: skip it); `skipDepth_` counts the containers being skipped.
class Handler {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    explicit Handler(const Target& root) : pending_(&root) {}

    bool fitting() const noexcept { return fitting_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
        } else if (pending_ != nullptr && pending_->kind() == Target::Kind::Record) {
            records_.push_back(pending_);
        } else {
            mismatch();
            skipDepth_ = 1;
        }
        pending_ = nullptr;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        if (skipDepth_ > 0) {
            --skipDepth_;
        } else {
            records_.pop_back();
        }
        return true;
    }
    bool on_array_begin(error_code&) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
        } else {
            mismatch();
            skipDepth_ = 1;
            pending_ = nullptr;
        }
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        --skipDepth_;
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (skipDepth_ == 0) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        if (skipDepth_ > 0) return true;
        key_.append(s.data(), s.size());
        pending_ = platform::json::detail::FindMember(*records_.back(), key_);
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
            *string_ = platform::text::ToValidUtf8PerByte(std::move(*string_));
        }
        string_ = nullptr;
        stringStarted_ = false;
        return true;
    }

    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t v, string_view, error_code&) {
        if (scalar() && pending_->kind() == Target::Kind::Int64) {
            pending_->int64() = v;
        } else if (scalar()) {
            mismatch();
        }
        pending_ = nullptr;
        return true;
    }
    // Above the signed 64-bit range, or with a fraction or an exponent: fits no target here.
    bool on_uint64(std::uint64_t, string_view, error_code&) { return otherScalar(); }
    bool on_double(double, string_view, error_code&) { return otherScalar(); }
    bool on_bool(bool, error_code&) { return otherScalar(); }
    bool on_null(error_code&) {
        pending_ = nullptr;
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    bool scalar() const noexcept { return skipDepth_ == 0 && pending_ != nullptr; }
    void mismatch() noexcept {
        if (pending_ != nullptr) fitting_ = false;
    }
    bool otherScalar() {
        if (scalar()) mismatch();
        pending_ = nullptr;
        return true;
    }
    void startString() {
        stringStarted_ = true;
        if (scalar() && pending_->kind() == Target::Kind::Text) {
            string_ = &pending_->text();
            string_->clear();
        } else if (scalar()) {
            mismatch();
        }
        pending_ = nullptr;
    }

    const Target* pending_;
    std::size_t skipDepth_ = 0;
    // Records being filled, innermost last; as deep as the target tree, not as the text.
    boost::container::small_vector<const Target*, 4> records_;
    std::string key_;
    std::string* string_ = nullptr;  // the text being filled by the current string, if any
    bool stringStarted_ = false;
    bool fitting_ = true;
};

}  // namespace

Outcome DecodeFirstValue(std::string_view text, const Target& into, bool& conclusive) {
    const std::optional<std::string> mended = mendSurrogateEscapes(text);
    if (mended) text = *mended;

    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;  // mended per string instead (see Handler::on_string)
    options.max_depth = MAX_DEPTH;
    boost::json::basic_parser<Handler> parser(options, into);
    error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);
    // Limits of Boost.JSON's own, not of the JSON grammar: numbers whose exponent it cannot hold,
    // and nesting past MAX_DEPTH.
    conclusive = ec != boost::json::error::exponent_overflow && ec != boost::json::error::too_deep;
    Outcome outcome;
    outcome.WellFormed = !ec && parser.done();
    outcome.Fitting = outcome.WellFormed && parser.handler().fitting();
    return outcome;
}

}  // namespace reference
