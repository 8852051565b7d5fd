#include "vk/queue/entry.hpp"

#include <charconv>
#include <optional>

namespace vk::queue {

namespace {

constexpr std::string_view VERSION = "v";
constexpr std::string_view PEER_ID = "peer_id";
constexpr std::string_view RANDOM_ID = "random_id";
constexpr std::string_view EVENT_ID = "event_id";
constexpr std::string_view TEXT = "text";

// A whole signed decimal, as std::to_chars writes it: an optional "-", digits, nothing else.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> EncodeEntry(const QueuedMessage& message) {
    return {std::string(VERSION),   std::string(FORMAT_VERSION),
            std::string(PEER_ID),   std::to_string(message.PeerId),
            std::string(RANDOM_ID), std::to_string(message.RandomId),
            std::string(EVENT_ID),  message.EventId,
            std::string(TEXT),      message.Text};
}

platform::Result<QueuedMessage> DecodeEntry(
    std::vector<std::pair<std::string, std::string>> fields) {
    std::optional<std::string> version, peer, random, event, text;
    for (auto& [name, value] : fields) {
        std::optional<std::string>* slot = name == VERSION     ? &version
                                           : name == PEER_ID   ? &peer
                                           : name == RANDOM_ID ? &random
                                           : name == EVENT_ID  ? &event
                                           : name == TEXT      ? &text
                                                               : nullptr;
        if (slot == nullptr) continue;  // a field of a later release
        if (slot->has_value()) return platform::Errc::Parse;
        *slot = std::move(value);
    }
    if (version != FORMAT_VERSION || !peer || !random || !text) return platform::Errc::Parse;
    const auto peerId = wholeNumber(*peer);
    const auto randomId = wholeNumber(*random);
    if (!peerId || !randomId) return platform::Errc::Parse;
    return QueuedMessage{*peerId, std::move(*text), *randomId, event ? std::move(*event) : ""};
}

}  // namespace vk::queue
