#include "platform/text/constant_time.hpp"

#include <cstddef>

namespace platform::text {

bool ConstantTimeEqual(std::string_view given, std::string_view expected) noexcept {
    // Every byte of `expected` is compared, whatever `given` holds; a shorter `given` is read
    // as padded with zero bytes and fails on the length term.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        difference |= g ^ static_cast<unsigned char>(expected[i]);
        // An empty asm that claims to change `difference` keeps the compiler from turning the
        // loop into an early-exit comparison.
        asm volatile("" : "+r"(difference));
    }
    return difference == 0;
}

}  // namespace platform::text
