#pragma once

#include <string_view>

namespace platform::text {

// `text` without the leading and trailing bytes found in `set`; "" when it holds nothing else.
// Each caller names its own set, since what counts as padding differs by source (a header
// value, a forwarded address, a page cell).
constexpr std::string_view Trim(std::string_view text, std::string_view set) noexcept {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace platform::text
