/*
 * Builds the bot's environment from the settings and starts the binary with it, returning to the
 * caller only once the bot's port is seen listening.
 */
#include "e2e/bot_process.hpp"

#include <stdexcept>

namespace testsupport {

std::vector<std::string> BotEnvironment(const BotSettings& settings) {
    std::vector<std::string> environment = {
        "VK_TOKEN=" + settings.Token,
        "VK_SECRET_KEY=" + settings.Secret,
        "VK_GROUP_ID=" + std::to_string(settings.GroupId),
        "VK_CONFIRMATION_STRING=" + settings.Confirmation,
        "CARDBOT_MODE=" + settings.Mode,
        "http_proxy=" + settings.Proxy,
        "https_proxy=" + settings.Proxy,
        "SSL_CERT_FILE=" + settings.CaFile,
    };
    // Appended after the fixed names without a check for repeats, so a name given again here
    // appears twice in the list.
    environment.insert(environment.end(), settings.More.begin(), settings.More.end());
    return environment;
}

// errors_.Fd() is valid here because errors_ is declared, and so constructed, before process_.
BotProcess::BotProcess(const BotSettings& settings, int stdoutFd)
    : process_(settings.Binary, {}, BotEnvironment(settings), stdoutFd, errors_.Fd()) {
    // If this throws, the BotProcess destructor does not run, but the finished members are still
    // destroyed, process_ before errors_.
    if (!WaitForListener(settings.Port, process_)) {
        throw std::runtime_error("the bot did not start listening: " + errors_.Text());
    }
}

}  // namespace testsupport
