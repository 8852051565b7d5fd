#pragma once
// What the search dialogue reads in a member's message before anything is looked up, and the
// texts and buttons it answers with besides the price reply: plain values in and out, for
// handlers.cpp and its tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vk/handlers.hpp"

namespace vk::detail {

// The answer to the start button and to a member asking for help: what to type, with examples.
inline constexpr std::string_view HELP_TEXT =
    "Напишите название карты по-английски, и я пришлю её цены. Например: Lightning Bolt\n"
    "Или код выпуска и номер карты: !s lea 161\n"
    "В беседе упомяните сообщество перед названием: @сообщество Lightning Bolt";
// Scryfall gave no answer that says anything about the card: the member should ask again later,
// not conclude that the card does not exist.
inline constexpr std::string_view UNAVAILABLE_TEXT =
    "Сервис карт сейчас недоступен, попробуйте позже";
// The first line of the answer to a name that matches several cards, the names on the lines
// after it.
inline constexpr std::string_view AMBIGUOUS_TEXT = "Уточните название:";
// The same when no names could be had for it.
inline constexpr std::string_view AMBIGUOUS_WITHOUT_NAMES_TEXT =
    "Уточните название: под него подходит несколько карт";

// What a member's message asks for.
struct Query {
    enum class Kind : std::uint8_t {
        Help,          // the start button or a word asking for help: HELP_TEXT, no lookup
        WrongCommand,  // "!s" with fewer than three fields
        Name,          // Text, looked up fuzzily
        CardId,        // Set and Number, as cut from the text
    };
    Kind What = Kind::Name;
    // Name: the text as read (after a mention of the community), or the card name a suggestion's
    // button carries.
    std::string Text{};
    std::string Set{};
    std::string Number{};

    bool operator==(const Query&) const = default;
};

// Reads a message, in this order:
// - a payload (a JSON text) of VK's start button, {"command":"start"}, asks for help; one of a
//   suggestion's button, {"card":"<name>"}, names that card, whatever the text says (its label
//   may be cut);
// - a text that begins with a mention of the community `groupId` (afterMention) is read without
//   it, and a mention alone asks for help;
// - a text that is, but for blanks around it, "Начать", "/start", "/help" or "помощь" in any
//   letter case (Unicode's simple lower-casing) asks for help;
// - else the text as parseCommand reads it, byte for byte as it came (after the mention).
Query readQuery(const UserMessage& message, std::int64_t groupId);

// The rest of `text` when it begins (after blanks) with a mention of the community `groupId` as
// VK writes one in a chat, "[club<id>|<shown name>]" ("[public<id>|...]" too), followed by an
// optional "," or ":", without the blanks after it; nothing when it does not, a mention of
// another community or one malformed included. The view is into `text`.
std::optional<std::string_view> afterMention(std::string_view text, std::int64_t groupId) noexcept;

// Whether the text, but for blanks around it, is one of the words that ask for help.
bool isHelpText(std::string_view text);

// What a message's payload asks: VK's start command, or a suggestion's card. Anything else, a
// text that is no JSON object under exact keys included, asks nothing.
struct Payload {
    bool Start = false;
    std::string Card{};
};
Payload readPayload(std::string_view json);

// The answer to an ambiguous name: AMBIGUOUS_TEXT and the names, one a line, or
// AMBIGUOUS_WITHOUT_NAMES_TEXT when there are none.
std::string suggestionsText(std::span<const std::string> names);

// The most characters (code points) VK shows on a button.
inline constexpr std::size_t MOST_LABEL_CHARACTERS = 40;
// The most bytes of a button's payload VK takes.
inline constexpr std::size_t MOST_PAYLOAD_BYTES = 255;

// A card name as a button's label: the name when it fits MOST_LABEL_CHARACTERS; else the front
// face of a card with several when that fits ("Delver of Secrets" of "Delver of Secrets //
// Insectile Aberration"); else the name cut after its last whole word that fits, or within a
// word that is too long, with "…" after it.
std::string buttonLabel(std::string_view name);

// An inline keyboard (messages.send's "keyboard", a JSON text) of one text button a line for each
// name: its label buttonLabel(name), its payload {"card":"<name>"} so that pressing it asks for
// the whole name (left out when it would be over MOST_PAYLOAD_BYTES; the label is sent then).
std::string suggestionsKeyboard(std::span<const std::string> names);

}  // namespace vk::detail
