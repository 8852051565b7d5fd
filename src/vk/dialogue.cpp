#include "vk/dialogue.hpp"

#include <array>
#include <string>
#include <utility>

#include "platform/json/record.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/lower.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/utf8.hpp"
#include "vk/handlers_internal.hpp"

namespace vk::detail {

namespace {

// What counts as blanks around a word or after a mention: a member's spaces and line breaks.
constexpr std::string_view BLANKS = " \t\r\n";

// The words that ask for help, lower-cased: the text of VK's start button in a Russian client
// ("Начать"), the commands members know from other bots, and "help" in Russian.
constexpr std::array<std::string_view, 4> HELP_WORDS = {"начать", "/start", "/help", "помощь"};

constexpr std::string_view ELLIPSIS = "…";

// The code points of `text`, each byte that is no part of a valid UTF-8 sequence counted as one.
std::size_t characters(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        const std::size_t length = platform::text::ValidSequenceLength(text.substr(at));
        at += length == 0 ? 1 : length;
    }
    return count;
}

// The bytes of the first `count` code points of `text` (all of it when it has fewer).
std::size_t bytesOf(std::string_view text, std::size_t count) noexcept {
    std::size_t at = 0;
    for (; at < text.size() && count > 0; --count) {
        const std::size_t length = platform::text::ValidSequenceLength(text.substr(at));
        at += length == 0 ? 1 : length;
    }
    return at;
}

}  // namespace

std::optional<std::string_view> afterMention(std::string_view text, std::int64_t groupId) noexcept {
    std::string_view rest = text.substr(std::min(text.find_first_not_of(BLANKS), text.size()));
    // VK writes a community's mention with "club"; "public" is the older form of a public page's.
    if (rest.starts_with("[club")) {
        rest.remove_prefix(5);
    } else if (rest.starts_with("[public")) {
        rest.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || rest[digits] != '|') return std::nullopt;
    // Compared as written: VK writes the id in decimal without leading zeros.
    if (rest.substr(0, digits) != std::to_string(groupId)) return std::nullopt;
    const std::size_t close = rest.find(']', digits + 1);
    if (close == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(close + 1);
    if (rest.starts_with(',') || rest.starts_with(':')) rest.remove_prefix(1);
    return rest.substr(std::min(rest.find_first_not_of(BLANKS), rest.size()));
}

bool isHelpText(std::string_view text) {
    const std::string_view word = platform::text::Trim(text, BLANKS);
    // The help words take 12 bytes at most in either letter case: a longer text is none of
    // them, and is not lower-cased for nothing.
    if (word.empty() || word.size() > 16) return false;
    const std::string lower = platform::text::ToLowerSimple(word);
    for (const auto help : HELP_WORDS) {
        if (lower == help) return true;
    }
    return false;
}

Payload readPayload(std::string_view json) {
    using platform::json::Member;
    using platform::json::Target;
    std::string command;
    Payload payload;
    const Member members[] = {{"command", Target::Text(command)},
                              {"card", Target::Text(payload.Card)}};
    const platform::json::Rules rules{.ExactKeys = true, .WholeText = true};
    bool object = false;
    const auto read = platform::json::Decode(json, Target::RecordIfObject(members, &object), rules);
    if (!read.WellFormed || !object) return {};
    payload.Start = command == "start";
    return payload;
}

Query readQuery(const UserMessage& message, std::int64_t groupId) {
    if (!message.Payload.empty()) {
        Payload payload = readPayload(message.Payload);
        if (payload.Start) return {.What = Query::Kind::Help};
        if (!payload.Card.empty()) {
            return {.What = Query::Kind::Name, .Text = std::move(payload.Card)};
        }
    }
    std::string_view text = message.Body;
    if (const auto rest = afterMention(text, groupId)) {
        if (platform::text::Trim(*rest, BLANKS).empty()) return {.What = Query::Kind::Help};
        text = *rest;
    }
    if (isHelpText(text)) return {.What = Query::Kind::Help};
    const Command command = parseCommand(text);
    switch (command.Kind) {
        case Command::Form::Wrong:
            return {.What = Query::Kind::WrongCommand};
        case Command::Form::CardId:
            return {.What = Query::Kind::CardId,
                    .Set = std::string(command.Set),
                    .Number = std::string(command.Number)};
        case Command::Form::Name:
            break;
    }
    return {.What = Query::Kind::Name, .Text = std::string(text)};
}

std::string suggestionsText(std::span<const std::string> names) {
    if (names.empty()) return std::string(AMBIGUOUS_WITHOUT_NAMES_TEXT);
    std::string text(AMBIGUOUS_TEXT);
    for (const auto& name : names) text.append(1, '\n').append(name);
    return text;
}

std::string buttonLabel(std::string_view name) {
    if (characters(name) <= MOST_LABEL_CHARACTERS) return std::string(name);
    // A card of several faces is known by its front face, which its printings show first.
    const std::size_t faces = name.find(" // ");
    if (faces != std::string_view::npos && faces > 0 &&
        characters(name.substr(0, faces)) <= MOST_LABEL_CHARACTERS) {
        return std::string(name.substr(0, faces));
    }
    // The room before the ellipsis, cut after its last whole word unless that leaves less than
    // half of it: a name of one long word is cut within it.
    constexpr std::size_t ROOM = MOST_LABEL_CHARACTERS - 1;
    std::string_view cut = name.substr(0, bytesOf(name, ROOM));
    const bool endsAWord = name[cut.size()] == ' ';
    const std::size_t blank = cut.find_last_of(' ');
    if (!endsAWord && blank != std::string_view::npos &&
        characters(cut.substr(0, blank)) * 2 >= ROOM) {
        cut = cut.substr(0, blank);
    }
    // No separator is left dangling before the ellipsis.
    const std::size_t last = cut.find_last_not_of(" ,:;-/");
    cut = cut.substr(0, last == std::string_view::npos ? 0 : last + 1);
    return std::string(cut).append(ELLIPSIS);
}

std::string suggestionsKeyboard(std::span<const std::string> names) {
    std::string keyboard = R"({"inline":true,"buttons":[)";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) keyboard.push_back(',');
        keyboard.append(R"([{"action":{"type":"text","label":)");
        platform::json::AppendString(keyboard, buttonLabel(names[i]));
        std::string payload = R"({"card":)";
        platform::json::AppendString(payload, names[i]);
        payload.push_back('}');
        if (payload.size() <= MOST_PAYLOAD_BYTES) {
            keyboard.append(R"(,"payload":)");
            platform::json::AppendString(keyboard, payload);
        }
        keyboard.append(R"(},"color":"secondary"}])");
    }
    keyboard.append("]}");
    return keyboard;
}

}  // namespace vk::detail
