#pragma once

// The generated tables behind encodings.hpp and decode.hpp (encoding_tables.cpp, written by
// scripts/gen-encodings.py). The sizes are the data files'; a regenerated table of another size
// fails to compile against them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/html/encodings.hpp"

namespace platform::html::detail {

struct LabelEntry {
    std::string_view Label;  // lower case
    Encoding Enc;
};

struct SingleByteTable {
    Encoding Enc;
    std::uint16_t CodePoints[128];  // for the bytes 0x80-0xFF; every one is in the BMP
};

inline constexpr std::size_t LABEL_COUNT = 228;
inline constexpr std::size_t SINGLE_BYTE_COUNT = 28;
inline constexpr std::size_t ENCODING_COUNT = 40;

extern const LabelEntry LABELS[LABEL_COUNT];                  // sorted by Label
extern const SingleByteTable SINGLE_BYTE[SINGLE_BYTE_COUNT];  // Ibm866 ... XMacCyrillic in order
extern const std::string_view NAMES[ENCODING_COUNT];          // by Encoding

// The table of a single-byte encoding, or nullptr for the others.
inline const SingleByteTable* SingleByteTableFor(Encoding encoding) {
    const auto i = static_cast<std::size_t>(encoding) - static_cast<std::size_t>(Encoding::Ibm866);
    return i < SINGLE_BYTE_COUNT ? &SINGLE_BYTE[i] : nullptr;
}

}  // namespace platform::html::detail
