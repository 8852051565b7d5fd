#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// The index of the first byte >= 0x80 at or after `from`, or bytes.size().
std::size_t SkipAscii(std::string_view bytes, std::size_t from);

// The length of the longest prefix of `bytes` made of whole, valid UTF-8 sequences (no
// overlongs, no surrogates, nothing above U+10FFFF); bytes.size() when all of it is valid.
std::size_t ValidUtf8Prefix(std::string_view bytes);

inline bool IsValidUtf8(std::string_view bytes) { return ValidUtf8Prefix(bytes) == bytes.size(); }

// The length of the valid UTF-8 sequence that `bytes` begins with (1 for an ASCII byte), or 0
// when it begins none: an invalid or cut sequence, or no bytes at all.
std::size_t ValidSequenceLength(std::string_view bytes);

// True when `bytes` is a proper prefix of a valid UTF-8 sequence: a lead byte followed by fewer
// trail bytes than it needs, each in the range the lead allows ("\xE2\x82" of "\xE2\x82\xAC").
bool IsIncompleteUtf8Sequence(std::string_view bytes);

// Appends `bytes` decoded as UTF-8 the Encoding Standard's way: each maximal subpart of an
// invalid sequence (and a sequence cut by the end) becomes one U+FFFD.
void AppendUtf8Replacing(std::string& out, std::string_view bytes);

// `bytes` itself when valid, else its decoding by AppendUtf8Replacing.
std::string ToValidUtf8(std::string bytes);

// Appends the UTF-8 form of a code point; surrogates and values above U+10FFFF append U+FFFD.
void AppendCodePoint(std::string& out, char32_t cp);

}  // namespace platform::text
