#include <unistd.h>

#include <cstdio>

#include "app/bot.hpp"
#include "config/command_line.hpp"
#include "config/settings.hpp"
#include "endpoints.hpp"
#include "platform/http_client/client.hpp"
#include "vk/secrets.hpp"

int main(int argc, char** argv) {
    if (const auto status = config::HandleArguments({argv, static_cast<std::size_t>(argc)})) {
        return *status;
    }
    // Before any thread exists: curl's global state, and SIGPIPE ignored.
    platform::http::GlobalInit();
    vk::init();

    const auto settings = config::Read();
    if (!settings) {
        std::fprintf(stderr, "cardbot: %s\n", settings.error().Text.c_str());
        return 2;
    }

    app::Bot bot(*settings, Endpoints{});
    // Start writes the warnings about the VK values, then a failure to bind or the start line,
    // on standard error in every mode.
    if (!bot.Start()) return 1;
    // Returns after a stop (a signal), once the drain is over (the tasks finished, or
    // CARDBOT_DRAIN_TIMEOUT passed and the rest was given up), or when accepting failed for good
    // (written on standard error), with the request log and the stop line written out. The process
    // then ends at once: a store page still being parsed, or a transfer still running, is not
    // waited for (the bot's destructor would wait for both), so the drain's bound is the bound of
    // the whole stop.
    const auto failure = bot.Wait();
    ::_exit(failure ? 1 : 0);
}
