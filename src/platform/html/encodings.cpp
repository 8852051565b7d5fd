#include "platform/html/encodings.hpp"

#include <algorithm>
#include <array>

#include "platform/html/encoding_tables.hpp"

namespace platform::html {
namespace {

bool isAsciiWhitespace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::optional<Encoding> EncodingForLabel(std::string_view label) {
    while (!label.empty() && isAsciiWhitespace(label.front())) label.remove_prefix(1);
    while (!label.empty() && isAsciiWhitespace(label.back())) label.remove_suffix(1);
    // The longest label is 19 bytes; anything longer names nothing.
    std::array<char, 24> lower{};
    if (label.empty() || label.size() > lower.size()) return std::nullopt;
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lower.data(), label.size());
    const auto* end = std::end(detail::LABELS);
    const auto* it = std::lower_bound(
        std::begin(detail::LABELS), end, key,
        [](const detail::LabelEntry& e, std::string_view k) { return e.Label < k; });
    if (it == end || it->Label != key) return std::nullopt;
    return it->Enc;
}

std::string_view EncodingName(Encoding encoding) {
    return detail::NAMES[static_cast<std::size_t>(encoding)];
}

}  // namespace platform::html
