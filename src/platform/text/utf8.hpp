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

// Two ways to make text valid UTF-8, which differ where a sequence is cut short or broken off:
// "\xE2\x82z" (a cut euro sign) is two U+FFFD and "z" per byte, one U+FFFD and "z" per subpart.

// Appends `bytes` decoded as UTF-8 the Encoding Standard's way: each maximal subpart of an
// invalid sequence (and a sequence cut by the end) becomes one U+FFFD.
void AppendValidUtf8PerSubpart(std::string& out, std::string_view bytes);

// `bytes` itself when valid, else its decoding by AppendValidUtf8PerSubpart. For decoded pages,
// which browsers show the same way.
std::string ToValidUtf8PerSubpart(std::string bytes);

// `bytes` itself when valid, else with every byte that is not part of a valid sequence replaced
// by U+FFFD, one for each byte. For JSON strings, as other JSON readers mend them.
std::string ToValidUtf8PerByte(std::string bytes);

// Appends the UTF-8 form of a code point; surrogates and values above U+10FFFF append U+FFFD.
void AppendCodePoint(std::string& out, char32_t cp);

}  // namespace platform::text
