#pragma once

#include <optional>
#include <span>
#include <string>

namespace config {

// The bot is configured by its environment alone; its arguments only ask about it.
// No arguments: nothing (the bot starts). "--version": "cardbot <version>" on standard output,
// status 0. "--help": the usage and every variable with one line each, on standard output,
// status 0. Anything else: the usage on standard error, status 2. Gives the exit status when
// the process should end instead of starting.
std::optional<int> HandleArguments(std::span<char* const> arguments);

// The usage text that --help prints: what the bot is, how it is configured, and the variables.
std::string Usage();

}  // namespace config
