#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

struct Member;

// What one JSON value decodes into: a text, a signed 64-bit integer, or a record whose members
// are named by a table. A Target refers to storage it does not own; the storage and the member
// tables must outlive the decoding call.
class Target {
public:
    static Target Text(std::string& out) noexcept { return Target(Kind::Text, &out, nullptr, 0); }
    static Target Int64(std::int64_t& out) noexcept {
        return Target(Kind::Int64, &out, nullptr, 0);
    }
    template <std::size_t N>
    static Target Record(const Member (&members)[N]) noexcept {
        return Target(Kind::Record, nullptr, members, N);
    }

    enum class Kind : unsigned char { Text, Int64, Record };
    Kind kind() const noexcept { return kind_; }
    std::string& text() const noexcept { return *static_cast<std::string*>(out_); }
    std::int64_t& int64() const noexcept { return *static_cast<std::int64_t*>(out_); }
    const Member* members() const noexcept { return members_; }
    std::size_t memberCount() const noexcept { return count_; }

private:
    Target(Kind kind, void* out, const Member* members, std::size_t count) noexcept
        : kind_(kind), out_(out), members_(members), count_(count) {}

    Kind kind_;
    void* out_;              // std::string* or std::int64_t*, by kind_; null for a record
    const Member* members_;  // a record's table
    std::size_t count_;
};

// One member of a record: its JSON key (ASCII) and what its value decodes into.
struct Member {
    std::string_view Key;
    Target Value;
};

struct Outcome {
    // The text begins (after JSON white space) with one complete, well-formed JSON value.
    bool WellFormed = false;
    // Well-formed, and every value that reached a target had the target's type.
    bool Fitting = false;
};

// Decodes the first JSON value of `text` into `into`; whatever follows that value is not read.
// - A key matches a member whose key is the same bytes; failing that, one that is equal under
//   simple case folding (ASCII letters, and U+017F and U+212A, which fold to "s" and "k").
//   A key that matches nothing is skipped with its value, at any depth.
// - A later value for the same member overwrites the earlier one; a record met twice is filled
//   twice, so its members merge.
// - null leaves its target as it was. A value of another JSON type than its target's (for an
//   Int64 also a number with a fraction or an exponent, or one outside the signed 64-bit
//   range; an array where a record belongs) leaves the target as it was and clears Fitting;
//   decoding goes on with the other values.
// - Strings have their escapes decoded; a byte that is not part of a valid UTF-8 sequence, and
//   a \u escape of an unpaired surrogate, each become U+FFFD.
// Nesting has no bound of its own (the reader keeps one bit per level, not a stack frame).
// When the text is not well-formed, targets may hold what was decoded before
// the fault: decode into fresh storage and drop it then.
Outcome DecodeFirstValue(std::string_view text, const Target& into);

}  // namespace platform::json
