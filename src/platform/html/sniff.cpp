/*
 * Guesses the encoding of a page from the strongest evidence to the weakest: a byte order mark,
 * the Content-Type charset, a meta tag near the start, then whether the leading bytes look like
 * UTF-8, with windows-1252 as the last resort. The first source that answers wins, and nullopt
 * from a helper means "ask the next one". The meta search is a light scan with one forward-moving
 * cursor that its methods share, so where each method leaves that cursor matters to the next.
 */
#include "platform/html/sniff.hpp"

#include <string>

#include "platform/text/http_chars.hpp"
#include "platform/text/lower.hpp"
#include "platform/text/utf8.hpp"

namespace platform::html {
namespace {

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Unlike isSpace, this leaves out the form feed.
bool isHttpWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for an empty string, so a caller that must refuse one tests for it separately.
bool allOf(std::string_view s, bool (*pred)(char)) {
    for (char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}

// `at` must not exceed s.size(), or the subtraction wraps round. Only `s` is lowered, so the
// prefix has to be lower case already.
bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view lowerPrefix) {
    if (s.size() - at < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (text::AsciiLower(s[at + i]) != lowerPrefix[i]) return false;
    }
    return true;
}

// The prescan's byte cursor. Running off the end anywhere ends the prescan with no result,
// which the callers see as `pos_ >= s_.size()`.
class Prescanner {
public:
    explicit Prescanner(std::string_view bytes) : s_(bytes) {}

    std::optional<Encoding> Run();

private:
    struct Attribute {
        std::string Name;
        std::string Value;
    };

    bool atEnd() const { return pos_ >= s_.size(); }
    char cur() const { return s_[pos_]; }
    std::optional<Attribute> getAttribute();
    std::optional<Encoding> meta();
    void skipTo(char c) {
        while (!atEnd() && cur() != c) ++pos_;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// "Extracting a character encoding from a meta element", for the value of a content attribute.
std::optional<Encoding> charsetFromMetaContent(std::string_view s) {
    std::size_t pos = 0;
    while (true) {
        // the first "charset" at or after pos, ASCII case-insensitively
        std::size_t at = pos;
        while (at < s.size() && !startsWithNoCase(s, at, "charset")) ++at;
        if (at >= s.size()) return std::nullopt;
        pos = at + 7;
        while (pos < s.size() && isSpace(s[pos])) ++pos;
        // A "charset" without "=" is passed over, not fatal. In "text/html; charset=utf-8" the
        // word is at 11, pos becomes 18, the "=", and the label runs from 19 to the end.
        if (pos >= s.size() || s[pos] != '=') continue;  // look again from here
        ++pos;
        while (pos < s.size() && isSpace(s[pos])) ++pos;
        if (pos >= s.size()) return std::nullopt;
        if (s[pos] == '"' || s[pos] == '\'') {
            const std::size_t close = s.find(s[pos], pos + 1);
            // An unclosed quote gives no encoding rather than the rest of the string.
            if (close == std::string_view::npos) return std::nullopt;
            return EncodingForLabel(s.substr(pos + 1, close - pos - 1));
        }
        std::size_t end = pos;
        while (end < s.size() && !isSpace(s[end]) && s[end] != ';') ++end;
        return EncodingForLabel(s.substr(pos, end - pos));
    }
}

// Reads one attribute, lowering its name and value. nullopt means either the tag's ">" was
// reached, with the cursor left on it, or the bytes ran out; callers tell the two apart with
// atEnd().
std::optional<Prescanner::Attribute> Prescanner::getAttribute() {
    while (!atEnd() && (isSpace(cur()) || cur() == '/')) ++pos_;
    if (atEnd() || cur() == '>') return std::nullopt;
    Attribute attr;
    // the name
    while (true) {
        if (atEnd()) return std::nullopt;
        const char c = cur();
        // A leading "=" belongs to the name: "=x=y" is the name "=x" with the value "y".
        if (c == '=' && !attr.Name.empty()) {
            ++pos_;
            goto value;
        }
        if (isSpace(c)) break;
        // The cursor stays on this byte: the next call skips a "/" and stops at a ">".
        if (c == '/' || c == '>') return attr;
        attr.Name.push_back(text::AsciiLower(c));
        ++pos_;
    }
    // spaces, then "=" or the end of a value-less attribute
    while (!atEnd() && isSpace(cur())) ++pos_;
    if (atEnd()) return std::nullopt;
    // This byte already starts the next attribute, or ends the tag, so it is not consumed.
    if (cur() != '=') return attr;
    ++pos_;
value:
    while (!atEnd() && isSpace(cur())) ++pos_;
    if (atEnd()) return std::nullopt;
    if (cur() == '"' || cur() == '\'') {
        const char quote = cur();
        // The increment comes first to step over the opening quote. A ">" inside quotes is part of
        // the value and does not end the tag.
        while (true) {
            ++pos_;
            if (atEnd()) return std::nullopt;
            if (cur() == quote) {
                ++pos_;
                return attr;
            }
            attr.Value.push_back(text::AsciiLower(cur()));
        }
    }
    if (cur() == '>') return attr;
    attr.Value.push_back(text::AsciiLower(cur()));
    ++pos_;
    while (true) {
        if (atEnd()) return std::nullopt;
        // A "/" does not end an unquoted value: charset=utf-8/> gives "utf-8/".
        if (isSpace(cur()) || cur() == '>') return attr;
        attr.Value.push_back(text::AsciiLower(cur()));
        ++pos_;
    }
}

// At the byte after "<meta" and its space or slash.
std::optional<Encoding> Prescanner::meta() {
    // Three slots are enough: only http-equiv, content and charset are stored, and the repeat test
    // lets each in once.
    std::string seen[3];  // the attribute names that count, each taken at its first occurrence
    std::size_t seenCount = 0;
    bool gotPragma = false;
    // Unset until an encoding is declared; then true if it came from content, which needs the
    // http-equiv, and false if it came from charset.
    std::optional<bool> needPragma;
    std::optional<Encoding> charset;
    bool charsetFailed = false;
    // Reads the tag to its end even once an encoding is found, because http-equiv may follow
    // content and a charset attribute may still override it.
    while (auto attr = getAttribute()) {
        bool repeated = false;
        for (std::size_t i = 0; i < seenCount; ++i) repeated = repeated || seen[i] == attr->Name;
        if (repeated) continue;
        if (attr->Name == "http-equiv") {
            seen[seenCount++] = attr->Name;
            if (attr->Value == "content-type") gotPragma = true;
        } else if (attr->Name == "content") {
            seen[seenCount++] = attr->Name;
            // A charset attribute beats content in either order, even when its label is unknown:
            // charsetFailed blocks a later content, and the assignment below overwrites an earlier
            // one.
            if (!charset && !charsetFailed) {
                if (auto enc = charsetFromMetaContent(attr->Value)) {
                    charset = enc;
                    needPragma = true;
                }
            }
        } else if (attr->Name == "charset") {
            seen[seenCount++] = attr->Name;
            charset = EncodingForLabel(attr->Value);
            charsetFailed = !charset;
            needPragma = false;
        }
    }
    if (atEnd()) return std::nullopt;  // the attributes ran off the end
    if (!needPragma) return std::nullopt;
    if (*needPragma && !gotPragma) return std::nullopt;
    if (!charset) return std::nullopt;
    // The tag was just read as single ASCII bytes, so the page cannot really be UTF-16.
    if (*charset == Encoding::Utf16Be || *charset == Encoding::Utf16Le) return Encoding::Utf8;
    if (*charset == Encoding::XUserDefined) return Encoding::Windows1252;
    return charset;
}

// Each branch that consumes markup stops on its last byte, usually the ">", and the loop's
// increment steps past it.
std::optional<Encoding> Prescanner::Run() {
    for (; pos_ < s_.size(); ++pos_) {
        // Tested before the "<!" branch, which would end at the first ">" inside the comment and
        // then take a commented-out meta for a real one.
        if (s_.compare(pos_, 4, "<!--") == 0) {
            // to the first ">" preceded by "--"; those may be the comment opener's own
            std::size_t end = pos_ + 4;
            while (end < s_.size() && !(s_[end] == '>' && s_[end - 1] == '-' && s_[end - 2] == '-'))
                ++end;
            if (end >= s_.size()) return std::nullopt;
            pos_ = end;
        } else if (startsWithNoCase(s_, pos_, "<meta") && pos_ + 5 < s_.size() &&
                   (isSpace(s_[pos_ + 5]) || s_[pos_ + 5] == '/')) {
            // Five bytes of "<meta" and the space or slash after it.
            pos_ += 6;
            if (auto enc = meta()) return enc;
            if (atEnd()) return std::nullopt;
        } else if (cur() == '<' && pos_ + 1 < s_.size() &&
                   (isAlpha(s_[pos_ + 1]) ||
                    (s_[pos_ + 1] == '/' && pos_ + 2 < s_.size() && isAlpha(s_[pos_ + 2])))) {
            pos_ += s_[pos_ + 1] == '/' ? std::size_t{2} : std::size_t{1};
            while (!atEnd() && !isSpace(cur()) && cur() != '>') ++pos_;
            // Attributes of other tags are parsed, not skipped to ">", so that a ">" or "<meta"
            // inside a quoted value is not taken for markup.
            while (getAttribute()) {
            }
            if (atEnd()) return std::nullopt;
        } else if (cur() == '<' && pos_ + 1 < s_.size() &&
                   (s_[pos_ + 1] == '!' || s_[pos_ + 1] == '/' || s_[pos_ + 1] == '?')) {
            ++pos_;
            skipTo('>');
            if (atEnd()) return std::nullopt;
        }
    }
    return std::nullopt;
}

// "Collect an HTTP quoted string" with the extract-value flag, from the opening quote at pos.
std::string collectQuoted(std::string_view s, std::size_t& pos) {
    // Leaves pos just past the closing quote, or at the end when there is none; the text so far is
    // kept then. A backslash is dropped and the byte after it taken as it is, so an escaped quote
    // does not end the string.
    std::string value;
    ++pos;
    while (true) {
        while (pos < s.size() && s[pos] != '"' && s[pos] != '\\') value.push_back(s[pos++]);
        if (pos >= s.size()) break;
        const char c = s[pos++];
        if (c == '\\') {
            if (pos >= s.size()) {
                value.push_back('\\');
                break;
            }
            value.push_back(s[pos++]);
        } else {
            break;
        }
    }
    return value;
}

}  // namespace

std::optional<Encoding> CharsetFromContentType(std::string_view s) {
    while (!s.empty() && isHttpWhitespace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isHttpWhitespace(s.back())) s.remove_suffix(1);
    const std::size_t slash = s.find('/');
    // Without a well-formed type and subtype the whole header is ignored: a bare "charset=utf-8"
    // gives nothing.
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view type = s.substr(0, slash);
    if (type.empty() || !allOf(type, text::IsTokenChar)) return std::nullopt;
    std::size_t pos = slash + 1;
    std::size_t end = s.find(';', pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view subtype = s.substr(pos, end - pos);
    while (!subtype.empty() && isHttpWhitespace(subtype.back())) subtype.remove_suffix(1);
    if (subtype.empty() || !allOf(subtype, text::IsTokenChar)) return std::nullopt;
    pos = end;
    bool sawCharset = false;
    std::optional<Encoding> charset;
    // Each pass starts on a ";", so every path that continues must leave pos on one or at the end.
    while (pos < s.size()) {
        ++pos;  // the ";"
        while (pos < s.size() && isHttpWhitespace(s[pos])) ++pos;
        std::string name;
        while (pos < s.size() && s[pos] != ';' && s[pos] != '=') {
            // A space before the "=" stays in the name, so "charset =utf-8" is not a charset
            // parameter.
            name.push_back(text::AsciiLower(s[pos]));
            ++pos;
        }
        if (pos < s.size()) {
            if (s[pos] == ';') continue;
            ++pos;  // the "="
        }
        if (pos >= s.size()) break;
        std::string value;
        if (s[pos] == '"') {
            value = collectQuoted(s, pos);
            while (pos < s.size() && s[pos] != ';') ++pos;
        } else {
            std::size_t stop = s.find(';', pos);
            if (stop == std::string_view::npos) stop = s.size();
            std::string_view raw = s.substr(pos, stop - pos);
            pos = stop;
            while (!raw.empty() && isHttpWhitespace(raw.back())) raw.remove_suffix(1);
            // An empty unquoted value does not count as the first charset: "charset=;
            // charset=utf-8" gives UTF-8.
            if (raw.empty()) continue;
            value = raw;
        }
        // Only the first well-formed "charset" parameter counts.
        if (name == "charset" && !sawCharset && allOf(value, text::IsFieldValueByte)) {
            // Set even when the label turns out unknown, so "charset=bogus; charset=utf-8" gives
            // nullopt and the sniffing goes on to the page itself.
            sawCharset = true;
            charset = EncodingForLabel(value);
        }
    }
    return charset;
}

std::optional<Encoding> Prescan(std::string_view bytes) { return Prescanner(bytes).Run(); }

Sniffed SniffEncoding(std::string_view body, std::string_view contentType) {
    // The second member is the mark's length, which the caller must cut off before decoding.
    if (body.starts_with("\xEF\xBB\xBF")) return {Encoding::Utf8, 3};
    if (body.starts_with("\xFE\xFF")) return {Encoding::Utf16Be, 2};
    if (body.starts_with("\xFF\xFE")) return {Encoding::Utf16Le, 2};
    if (auto enc = CharsetFromContentType(contentType)) return {*enc, 0};
    const std::string_view head = body.substr(0, SNIFF_BYTES);
    if (auto enc = Prescan(head)) return {*enc, 0};
    const std::size_t valid = text::ValidUtf8Prefix(head);
    // The head may be cut in the middle of a character, so an unfinished sequence at its end still
    // counts as UTF-8.
    const bool utf8 = (valid == head.size() || text::IsIncompleteUtf8Sequence(head.substr(valid)));
    // A head of pure ASCII proves nothing and falls to windows-1252, as does an empty body; other
    // bytes later in the page are then read as windows-1252 too.
    if (utf8 && text::SkipAscii(head, 0) < head.size()) return {Encoding::Utf8, 0};
    return {Encoding::Windows1252, 0};
}

}  // namespace platform::html
