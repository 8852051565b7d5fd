/*
 * Answers the program's command line and builds its help text. HandleArguments drops the program's
 * name, lets AnswerArguments choose the reply, prints it and returns the exit status; an empty
 * optional means there was nothing to answer and the bot starts. Usage lists VK_VARIABLES and the
 * rows of Table() in one aligned column, so a row added to either appears in the help.
 */
#include "config/command_line.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "version.hpp"

namespace config {

namespace {

constexpr VkVariable VK_VARIABLES[] = {
    {"VK_TOKEN", "the community's access token, with the messages right (a credential)"},
    {"VK_SECRET_KEY",
     "the secret key of the Callback API server settings; events with another are ignored"},
    {"VK_GROUP_ID", "the community's numeric id; the confirmation event must name it"},
    {"VK_CONFIRMATION_STRING", "what the confirmation event is answered with"},
};

// One line: the name, padded to `width`, its help and its default when it has one.
void appendVariable(std::string& out, std::string_view name, std::string_view help,
                    std::string_view fallback, std::size_t width) {
    // The padding is an unsigned subtraction, so width must not be less than the name's length;
    // Usage passes the longest name of both tables. At width 22, "VK_TOKEN" (8) gets 16 blanks.
    out.append("  ").append(name).append(width + 2 - name.size(), ' ').append(help);
    if (!fallback.empty()) out.append(" (default ").append(fallback).append(")");
    out.append("\n");
}

}  // namespace

std::span<const VkVariable> VkVariables() noexcept { return VK_VARIABLES; }

std::string Usage() {
    std::string out =
        "usage: cardbot [--help | --version]\n"
        "A chat bot for a VK community: card prices from Scryfall and the store, cached in Redis.\n"
        "It takes no other arguments; it is configured by these environment variables:\n";
    std::size_t width = 0;
    for (const auto& variable : VK_VARIABLES) width = std::max(width, variable.Name.size());
    for (const auto& setting : Table()) width = std::max(width, setting.Name.size());
    for (const auto& variable : VK_VARIABLES) {
        appendVariable(out, variable.Name, variable.Help, "", width);
    }
    for (const auto& setting : Table()) {
        std::string fallback(setting.Default);
        if (!setting.DefaultFrom.empty()) {
            // A default of "5" taken from X reads "$X when set, else 5".
            fallback = "$" + std::string(setting.DefaultFrom) + " when set, else " + fallback;
        }
        appendVariable(out, setting.Name, setting.Help, fallback, width);
    }
    return out;
}

std::optional<Answer> AnswerArguments(std::span<const std::string_view> arguments) {
    if (arguments.empty()) return std::nullopt;
    // The size check makes "--version --help" a usage error with status 2.
    if (arguments.size() == 1 && arguments[0] == "--version") {
        return Answer{0, false, "cardbot " + std::string(build::VERSION) + "\n"};
    }
    if (arguments.size() == 1 && arguments[0] == "--help") return Answer{0, false, Usage()};
    return Answer{2, true, Usage()};
}

std::optional<int> HandleArguments(std::span<char* const> arguments) {
    std::vector<std::string_view> after;
    // Starts past the program's name; an empty argv skips the loop and counts as no arguments.
    for (std::size_t i = 1; i < arguments.size(); ++i) after.emplace_back(arguments[i]);
    const auto answer = AnswerArguments(after);
    if (!answer) return std::nullopt;
    // fputs adds no line break, so each answer's text ends with its own.
    std::fputs(answer->Text.c_str(), answer->ToStandardError ? stderr : stdout);
    return answer->Status;
}

}  // namespace config
