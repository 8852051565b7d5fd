#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// A property that failed: abort, which libFuzzer reports as a crash with the input saved, and
// which the replay build turns into a failing ctest.
inline void Check(bool ok) {
    if (!ok) std::abort();
}

// Well-formed UTF-8 (RFC 3629: shortest forms, no surrogates, nothing past U+10FFFF). Written here
// rather than taken from platform::text, so that a fault in the product's validator cannot hide
// the same fault in the decoders that rely on it.
inline bool ValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80                 ? 1
                        : b >= 0xC2 && b <= 0xDF ? 2
                        : b >= 0xE0 && b <= 0xEF ? 3
                        : b >= 0xF0 && b <= 0xF4 ? 4
                                                 : 0;
        if (n == 0 || i + n > s.size()) return false;
        const auto b1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0x80;
        if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) ||
            (b == 0xF4 && b1 > 0x8F)) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

}  // namespace fuzz
