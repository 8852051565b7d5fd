/*
 * Maps encoding labels to Encoding values by binary search in a generated table, and Encoding
 * values to names by direct index.
 */
#include "platform/html/encodings.hpp"

#include <algorithm>
#include <array>

#include "platform/html/encoding_tables.hpp"
#include "platform/text/lower.hpp"
#include "platform/text/trim.hpp"

namespace platform::html {

std::optional<Encoding> EncodingForLabel(std::string_view label) {
    label = text::Trim(label, "\t\n\f\r ");  // ASCII white space
    // The longest label is 19 bytes; anything longer names nothing.
    std::array<char, 24> lower{};
    // The size test guards the copy below, which would otherwise write past `lower`.
    if (label.empty() || label.size() > lower.size()) return std::nullopt;
    std::transform(label.begin(), label.end(), lower.begin(), text::AsciiLower);
    const std::string_view key(lower.data(), label.size());
    const auto* end = std::end(detail::LABELS);
    const auto* it = std::lower_bound(
        std::begin(detail::LABELS), end, key,
        [](const detail::LabelEntry& e, std::string_view k) { return e.Label < k; });
    // lower_bound gives the first entry not below the key, which may be a different label.
    if (it == end || it->Label != key) return std::nullopt;
    return it->Enc;
}

std::string_view EncodingName(Encoding encoding) {
    return detail::NAMES[static_cast<std::size_t>(encoding)];
}

}  // namespace platform::html
