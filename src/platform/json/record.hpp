#pragma once
// JSON read straight into records that member tables describe: no document tree, one pass.
//
// The reader is our own, not Boost.JSON's basic_parser with a handler per record, for two
// reasons. The callback's events come with decoding rules that the parser's events do not carry
// and that each handler would have to rebuild: keys match their members under case folding, a
// value of the wrong type leaves its field empty while decoding goes on with the other members,
// and only the first value of a body is read. And those bodies come from whoever reaches the
// port: the parser descends one C++ call per level of nesting and so needs a depth bound, while
// this reader keeps one bit per level and no recursion, so nesting costs no more than the body.
// The card document and the cached price list are read by the same tables under stricter Rules
// (exact keys, the whole text, UTF-8 only), so the product has one JSON grammar.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

struct Member;

// What one JSON value decodes into: a text, a signed 64-bit integer, a double, a boolean, a
// record whose members are named by a table (also one that only an object fills), or a list of
// such records. A Target refers to storage it does not own; the storage and the member tables
// must outlive the decoding call.
class Target {
public:
    static Target Text(std::string& out) noexcept { return Target(Kind::Text, &out); }
    static Target Int64(std::int64_t& out) noexcept { return Target(Kind::Int64, &out); }
    static Target Double(double& out) noexcept { return Target(Kind::Double, &out); }
    static Target Bool(bool& out) noexcept { return Target(Kind::Bool, &out); }
    template <std::size_t N>
    static Target Record(const Member (&members)[N]) noexcept {
        return Target(Kind::Record, nullptr, members, N);
    }
    // A record that only a JSON object fills: any other value (an array, a text, a number, a
    // boolean) is skipped as if its key were unknown, and Fitting stays. For a member whose
    // value comes in more than one shape, one of which is this record. `*present` (unless null)
    // is set once an object has filled it, so that "{}" is told from no object at all.
    template <std::size_t N>
    static Target RecordIfObject(const Member (&members)[N], bool* present = nullptr) noexcept {
        return Target(Kind::RecordIfObject, present, members, N);
    }

    // A JSON array of objects into a list. The table is written against `element`, one record
    // the caller lends as the reader's workspace: each object of the array is read into it,
    // reset to T{} when the object opens, and moved to the back of `out` when it closes. So an
    // element's table binds to that one record whatever the list's size or reallocations, and a
    // table inside it (a nested record, a list of its own with its own workspace) binds to the
    // workspace's members in the same way. The list holds complete elements only.
    template <class T, std::size_t N>
    static Target Records(std::vector<T>& out, T& element, const Member (&members)[N]) noexcept {
        return Target(Kind::Records, &out, members, N, &element, &VECTOR_OPS<T>);
    }
    // The same into a list that may be absent: an array makes it present (and empty first).
    template <class T, std::size_t N>
    static Target Records(std::optional<std::vector<T>>& out, T& element,
                          const Member (&members)[N]) noexcept {
        return Target(Kind::Records, &out, members, N, &element, &OPTIONAL_OPS<T>);
    }

    // A value of any type kept as its text: its bytes from the first to the last, as they stand
    // (escapes not decoded, bytes not mended), for a value that is handed on to be read by
    // another table. The value is checked like any other and never mismatches.
    static Target RawText(std::string& out) noexcept { return Target(Kind::RawText, &out); }
    // A JSON array whose elements, of any type, are each kept as their text (as RawText) in a
    // list: an array empties the list first; any other value is a mismatch and leaves it.
    static Target RawTexts(std::vector<std::string>& out) noexcept {
        return Target(Kind::RawTexts, &out, nullptr, 0, nullptr, &VECTOR_OPS<std::string>);
    }

    // From RecordIfObject on, the kinds the reader looks at before reading a value: last, so
    // that one comparison passes over the others.
    enum class Kind : unsigned char {
        Text,
        Int64,
        Double,
        Bool,
        Record,
        RecordIfObject,
        Records,
        RawText,
        RawTexts
    };
    Kind kind() const noexcept { return kind_; }
    // Text and RawText: the string.
    std::string& text() const noexcept { return *static_cast<std::string*>(out_); }
    // RawTexts: the list.
    std::vector<std::string>& rawTexts() const noexcept {
        return *static_cast<std::vector<std::string>*>(out_);
    }
    std::int64_t& int64() const noexcept { return *static_cast<std::int64_t*>(out_); }
    double& real() const noexcept { return *static_cast<double*>(out_); }
    bool& boolean() const noexcept { return *static_cast<bool*>(out_); }
    // RecordIfObject only: an object opens to fill it.
    void notePresent() const noexcept {
        if (out_ != nullptr) *static_cast<bool*>(out_) = true;
    }
    // A record's table; for Records, the table of each element.
    const Member* members() const noexcept { return members_; }
    std::size_t memberCount() const noexcept { return count_; }

    // Records only (beginList also RawTexts): an array begins (the list is emptied), an element
    // opens, an element closes.
    void beginList() const { list_->Begin(out_); }
    void beginElement() const { list_->Reset(element_); }
    void endElement() const { list_->Append(out_, element_); }

private:
    struct ListOps {
        void (*Begin)(void* list);
        void (*Reset)(void* element);
        void (*Append)(void* list, void* element);
    };

    template <class T>
    static void resetElement(void* element) {
        *static_cast<T*>(element) = T{};
    }
    template <class T>
    static void beginVector(void* list) {
        static_cast<std::vector<T>*>(list)->clear();
    }
    template <class T>
    static void appendToVector(void* list, void* element) {
        static_cast<std::vector<T>*>(list)->push_back(std::move(*static_cast<T*>(element)));
    }
    template <class T>
    static void beginOptional(void* list) {
        static_cast<std::optional<std::vector<T>>*>(list)->emplace();
    }
    template <class T>
    static void appendToOptional(void* list, void* element) {
        (*static_cast<std::optional<std::vector<T>>*>(list))
            ->push_back(std::move(*static_cast<T*>(element)));
    }
    template <class T>
    static constexpr ListOps VECTOR_OPS{&beginVector<T>, &resetElement<T>, &appendToVector<T>};
    template <class T>
    static constexpr ListOps OPTIONAL_OPS{&beginOptional<T>, &resetElement<T>,
                                          &appendToOptional<T>};

    Target(Kind kind, void* out, const Member* members = nullptr, std::size_t count = 0,
           void* element = nullptr, const ListOps* list = nullptr) noexcept
        : kind_(kind),
          out_(out),
          members_(members),
          count_(count),
          element_(element),
          list_(list) {}

    Kind kind_;
    // By kind_: the string, integer, double, bool or list; null for a record; for a
    // RecordIfObject its presence flag, or null; the string or the list of texts for the raw
    // kinds.
    void* out_;
    const Member* members_;  // a record's table, or each element's
    std::size_t count_;
    void* element_;        // Records: the workspace the element table refers to
    const ListOps* list_;  // Records: what to do with the list and the element, by their types
};

// One member of a record: its JSON key (ASCII) and what its value decodes into.
struct Member {
    std::string_view Key;
    Target Value;
};

// How a text is read. The defaults are the callback's: the first value only, keys folded,
// strings mended, any nesting.
struct Rules {
    // A key matches a member with the same bytes only; no case folding.
    bool ExactKeys = false;
    // The value is the whole text: anything but JSON white space after it makes it malformed.
    bool WholeText = false;
    // A string, key or value, read or skipped, with a byte that is not part of a valid UTF-8
    // sequence or with a \u escape of an unpaired surrogate makes the text malformed, instead of
    // reading as U+FFFD.
    bool StrictUtf8 = false;
    // More containers open at once than this make the text malformed.
    std::size_t MaxDepth = std::numeric_limits<std::size_t>::max();
};

struct Outcome {
    // The text begins (after JSON white space) with one complete, well-formed JSON value; with
    // WholeText, white space alone follows it.
    bool WellFormed = false;
    // Well-formed, and every value that reached a target had the target's type.
    bool Fitting = false;
};

// Decodes the first JSON value of `text` into `into` (RFC 8259); with Rules::WholeText the
// value must be all of the text, else whatever follows it is not read.
// - A key matches a member whose key is the same bytes; failing that, unless Rules::ExactKeys,
//   one that is equal under simple case folding (ASCII letters, and U+017F and U+212A, which
//   fold to "s" and "k"). A key that matches nothing is skipped with its value, at any depth.
// - A later value for the same member overwrites the earlier one; a record met twice is filled
//   twice, so its members merge; a list met twice holds the later array's elements.
// - null leaves its target as it was. A value of another JSON type than its target's (for an
//   Int64 also a number with a fraction or an exponent, or one outside the signed 64-bit
//   range; for a Double one beyond the range of a double; an array where a record belongs, an
//   element of a list that is not an object, null included) leaves the target as it was and
//   clears Fitting; decoding goes on with the other values. A RecordIfObject takes anything:
//   what is not an object is skipped without a mismatch. A RawText takes anything too, null
//   included, as its text, and so does an element of a RawTexts list.
// - A Double is read exactly (platform::text::ParseDouble): the nearest double, so the shortest
//   form of a double reads back as that double; one too small for a double is a zero of its sign.
// - Strings have their escapes decoded; unless Rules::StrictUtf8, a byte that is not part of a
//   valid UTF-8 sequence, and a \u escape of an unpaired surrogate, each become U+FFFD.
// Nesting has no bound but Rules::MaxDepth (the reader keeps one bit per level, not a stack
// frame). When the text is not well-formed, targets may hold what was decoded before
// the fault: decode into fresh storage and drop it then.
Outcome Decode(std::string_view text, const Target& into, const Rules& rules);

// Decode under the default Rules: the callback's.
inline Outcome DecodeFirstValue(std::string_view text, const Target& into) {
    return Decode(text, into, Rules{});
}

}  // namespace platform::json
