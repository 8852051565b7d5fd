#include "config/command_line.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "version.hpp"

namespace config {

namespace {

// The four VK values, read by vk::init (they come before every other setting).
constexpr Variable VK_VARIABLES[] = {
    {"VK_TOKEN", "the community's access token, with the messages right (a credential)"},
    {"VK_SECRET_KEY",
     "the secret key of the Callback API server settings; events with another are ignored"},
    {"VK_GROUP_ID", "the community's numeric id; the confirmation event must name it"},
    {"VK_CONFIRMATION_STRING", "what the confirmation event is answered with"},
};

// One line: the name, padded to `width`, and its help.
void appendVariable(std::string& out, const Variable& variable, std::size_t width) {
    out.append("  ").append(variable.Name).append(width + 2 - variable.Name.size(), ' ');
    out.append(variable.Help).append("\n");
}

}  // namespace

std::string Usage() {
    std::string out =
        "usage: cardbot [--help | --version]\n"
        "A chat bot for a VK community: card prices from Scryfall and the store, cached in Redis.\n"
        "It takes no other arguments; it is configured by these environment variables:\n";
    std::size_t width = 0;
    for (const auto& variable : VK_VARIABLES) width = std::max(width, variable.Name.size());
    for (const auto& variable : Variables()) width = std::max(width, variable.Name.size());
    for (const auto& variable : VK_VARIABLES) appendVariable(out, variable, width);
    for (const auto& variable : Variables()) appendVariable(out, variable, width);
    return out;
}

std::optional<int> HandleArguments(std::span<char* const> arguments) {
    if (arguments.size() <= 1) return std::nullopt;
    const std::string_view first = arguments[1];
    if (arguments.size() == 2 && first == "--version") {
        const std::string line = "cardbot " + std::string(build::VERSION) + "\n";
        std::fputs(line.c_str(), stdout);
        return 0;
    }
    if (arguments.size() == 2 && first == "--help") {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    std::fputs(Usage().c_str(), stderr);
    return 2;
}

}  // namespace config
