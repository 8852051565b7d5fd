#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace config {

// The four VK values, which vk::init reads before every other setting (vk/secrets): what --help
// and the README's first settings table say of each.
struct VkVariable {
    std::string_view Name;
    std::string_view Help;
};

std::span<const VkVariable> VkVariables() noexcept;

// The usage text that --help prints: what the bot is, how it is configured, and every variable
// on a line of its own (the VK values, then the settings table's rows with their defaults).
std::string Usage();

// What the process answers to its arguments instead of starting.
struct Answer {
    int Status = 0;  // the exit status
    bool ToStandardError = false;
    std::string Text;
};

// The bot is configured by its environment alone; its arguments (those after the program's
// name) only ask about it. None: nothing (the bot starts). "--version": "cardbot <version>",
// status 0. "--help": the usage, status 0. Anything else: the usage on standard error, status 2.
std::optional<Answer> AnswerArguments(std::span<const std::string_view> arguments);

// main's argv answered as above: the answer written, and its exit status given.
std::optional<int> HandleArguments(std::span<char* const> arguments);

}  // namespace config
