// Cached texts come back from Redis, which anyone with access to it may have written: decoding
// must survive any bytes. Whatever decodes must also survive a round trip unchanged.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "caching/prices_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto list = caching::DecodePrices(text);
    if (!list) return 0;
    for (const auto& price : *list) {
        if (!std::isfinite(price.Price)) __builtin_trap();  // the decoder never yields these
    }
    const std::string encoded = caching::EncodePrices(list);
    const auto again = caching::DecodePrices(encoded);
    if (again != list || caching::EncodePrices(again) != encoded) __builtin_trap();
    return 0;
}
