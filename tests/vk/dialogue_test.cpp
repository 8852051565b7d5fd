// What the dialogue reads in a message before any lookup (a chat mention, the start button, the
// help words, a suggestion's button) and the suggestions it answers with, as text and as an
// inline keyboard.
#include "vk/dialogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/named_case.hpp"

namespace vk::detail {
namespace {

using Kind = Query::Kind;

constexpr std::int64_t GROUP = 42;

struct QueryCase {
    const char* Name;
    std::string Body;
    std::string Payload;
    Query Want;
};

Query name(std::string text) { return {.What = Kind::Name, .Text = std::move(text)}; }
const Query HELP{.What = Kind::Help};

const QueryCase QUERY_CASES[] = {
    // Without a mention the text is read as it came, blanks and all.
    {"PlainName", "lightning bolt", "", name("lightning bolt")},
    {"NameKeepsItsBlanks", " bolt ", "", name(" bolt ")},
    {"Empty", "", "", name("")},
    // The community's own mention, as VK writes it in a chat, is read past.
    {"Mention", "[club42|@cards] lightning bolt", "", name("lightning bolt")},
    {"MentionByShownName", "[club42|Цены на карты], lightning bolt", "", name("lightning bolt")},
    {"MentionWithColon", "[club42|cards]:  bolt", "", name("bolt")},
    {"MentionWithoutBlank", "[club42|cards]bolt", "", name("bolt")},
    {"MentionOfAPublicPage", "[public42|cards] bolt", "", name("bolt")},
    {"BlanksBeforeTheMention", " \n[club42|cards] bolt ", "", name("bolt ")},
    {"MentionThenCommand",
     "[club42|cards] !s lea 161",
     "",
     {.What = Kind::CardId, .Set = "lea", .Number = "161"}},
    {"MentionThenWrongCommand", "[club42|cards] !s lea", "", {.What = Kind::WrongCommand}},
    {"MentionAlone", "[club42|cards]", "", HELP},
    {"MentionAndComma", "[club42|cards], ", "", HELP},
    {"MentionThenHelp", "[club42|cards] Помощь", "", HELP},
    // Anything else that looks like one is part of the name.
    {"AnotherCommunity", "[club43|other] bolt", "", name("[club43|other] bolt")},
    {"LeadingZero", "[club042|cards] bolt", "", name("[club042|cards] bolt")},
    {"AUser", "[id42|Анна] bolt", "", name("[id42|Анна] bolt")},
    {"NoBar", "[club42] bolt", "", name("[club42] bolt")},
    {"Unclosed", "[club42|cards bolt", "", name("[club42|cards bolt")},
    {"MentionLater", "bolt [club42|cards]", "", name("bolt [club42|cards]")},
    // The help words, whole, in any letter case.
    {"Start", "Начать", "", HELP},
    {"StartInCapitals", "НАЧАТЬ", "", HELP},
    {"SlashStart", "/start", "", HELP},
    {"SlashHelpInCapitals", "/HELP", "", HELP},
    {"HelpWithBlanks", " помощь\n", "", HELP},
    {"HelpWithMore", "помощь!", "", name("помощь!")},
    {"StartOfAName", "начать бой", "", name("начать бой")},
    {"HelpInEnglish", "help", "", name("help")},
    // A button's payload decides over the text.
    {"StartButton", "Start", R"({"command":"start"})", HELP},
    {"StartButtonSpaced", "!s lea 161", R"( { "command" : "start" } )", HELP},
    {"SuggestionButton", "Delver of Secrets",
     R"({"card":"Delver of Secrets // Insectile Aberration"})",
     name("Delver of Secrets // Insectile Aberration")},
    {"SuggestionButtonInAChat", "[club42|cards] Delver of Secrets", R"({"card":"Delver"})",
     name("Delver")},
    {"OtherCommand", "bolt", R"({"command":"stop"})", name("bolt")},
    {"KeysAreExact", "bolt", R"({"Command":"start"})", name("bolt")},
    {"PayloadNoJson", "bolt", "start", name("bolt")},
    {"PayloadNoObject", "bolt", R"(["start"])", name("bolt")},
};

class ReadQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(ReadQuery, Reads) {
    const auto& row = GetParam();
    const UserMessage message{.Body = row.Body, .UserId = 1, .Payload = row.Payload};
    const Query got = readQuery(message, GROUP);
    EXPECT_EQ(static_cast<int>(got.What), static_cast<int>(row.Want.What));
    EXPECT_EQ(got.Text, row.Want.Text);
    EXPECT_EQ(got.Set, row.Want.Set);
    EXPECT_EQ(got.Number, row.Want.Number);
}

INSTANTIATE_TEST_SUITE_P(All, ReadQuery, testing::ValuesIn(QUERY_CASES), testsupport::CaseName());

struct LabelCase {
    const char* Name;
    std::string Card;
    std::string Want;
};

const LabelCase LABEL_CASES[] = {
    {"Short", "Austere Command", "Austere Command"},
    {"Forty", "Aaaaaaaaa Bbbbbbbbb Ccccccccc Ddddddddd", "Aaaaaaaaa Bbbbbbbbb Ccccccccc Ddddddddd"},
    // Characters are counted, not bytes: 40 Cyrillic letters and blanks (73 bytes) fit.
    {"FortyCyrillic", "Ёжик в тумане и другие истории про котят",
     "Ёжик в тумане и другие истории про котят"},
    {"FrontFace", "Delver of Secrets // Insectile Aberration", "Delver of Secrets"},
    {"FrontFaceOfAnyLength", "Grothama, All-Devouring // Something Else Too Long Here",
     "Grothama, All-Devouring"},
    {"FrontFaceTooLong", "Urza's Miter of the Very Long Front Face Name // Back",
     "Urza's Miter of the Very Long Front…"},
    {"AfterTheLastWholeWord",
     "Our Market Research Shows That Players Like Really Long Card Names So We Made this Card to "
     "Have the Absolute Longest Card Name Ever Elemental",
     "Our Market Research Shows That Players…"},
    {"NoCommaBeforeTheEllipsis", "Jaxis, the Troublemaker, Avatar of Mischief Forever",
     "Jaxis, the Troublemaker, Avatar of…"},
    {"WithinAWordTooLong", "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, Bbbbbbbbbbbb",
     "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…"},
    {"OneLongWord", std::string(50, 'x'), std::string(39, 'x') + "…"},
    {"CyrillicCut", "Тысячелетний дракон, пожиратель миров и звёзд",
     "Тысячелетний дракон, пожиратель миров и…"},
};

class ButtonLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(ButtonLabel, FitsFortyCharacters) {
    const std::string label = buttonLabel(GetParam().Card);
    EXPECT_EQ(label, GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, ButtonLabel, testing::ValuesIn(LABEL_CASES), testsupport::CaseName());

// The keyboard as VK's messages.send takes it: inline, one text button a line, the label cut and
// the whole name in the payload (a JSON text in a JSON string), quotes escaped at both levels.
TEST(SuggestionsKeyboard, OneButtonALineWithTheWholeNameInItsPayload) {
    const std::vector<std::string> names = {"Delver of Secrets // Insectile Aberration",
                                            R"(Kongming, "Sleeping Dragon")"};
    EXPECT_EQ(
        suggestionsKeyboard(names),
        R"({"inline":true,"buttons":[)"
        R"([{"action":{"type":"text","label":"Delver of Secrets",)"
        R"("payload":"{\"card\":\"Delver of Secrets // Insectile Aberration\"}"},)"
        R"("color":"secondary"}],)"
        R"([{"action":{"type":"text","label":"Kongming, \"Sleeping Dragon\"",)"
        R"("payload":"{\"card\":\"Kongming, \\\"Sleeping Dragon\\\"\"}"},"color":"secondary"}]]})");
    // What the button's payload reads back as, once the member presses it.
    EXPECT_EQ(readPayload(R"({"card":"Kongming, \"Sleeping Dragon\""})").Card, names[1]);
}

// A payload VK would refuse (over 255 bytes) is left out: the button then sends its label.
TEST(SuggestionsKeyboard, APayloadOverVksBoundIsLeftOut) {
    const std::vector<std::string> names = {std::string(250, 'x')};
    EXPECT_EQ(suggestionsKeyboard(names),
              R"({"inline":true,"buttons":[[{"action":{"type":"text","label":")" +
                  std::string(39, 'x') + R"(…"},"color":"secondary"}]]})");
}

TEST(SuggestionsText, NamesOneALine) {
    const std::vector<std::string> names = {"Austere Command", "Austere Surveyor"};
    EXPECT_EQ(suggestionsText(names), "Уточните название:\nAustere Command\nAustere Surveyor");
    EXPECT_EQ(suggestionsText({}), AMBIGUOUS_WITHOUT_NAMES_TEXT);
}

}  // namespace
}  // namespace vk::detail
