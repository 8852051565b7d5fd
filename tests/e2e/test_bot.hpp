#pragma once
// The bot as the end-to-end tests start it. Header-only, for CARDBOT_BINARY of the test's own
// build; a binary that includes it links cardbot_fakes (the test CA).

#include <string>
#include <utility>
#include <vector>

#include "e2e/bot_process.hpp"
#include "fakes/test_ca.hpp"

namespace testsupport {

// The shipped binary with the tests' four VK values (token "e2e-token", secret "e2e-secret",
// group 4242, confirmation "e2e-confirm"), quiet start-up, `proxyUrl` for every service and the
// test CA; `more` adds settings.
inline BotSettings E2eBotSettings(std::string proxyUrl, std::vector<std::string> more = {}) {
    return {.Binary = CARDBOT_BINARY,
            .Token = "e2e-token",
            .Secret = "e2e-secret",
            .GroupId = 4242,
            .Confirmation = "e2e-confirm",
            .Mode = "test",
            .Proxy = std::move(proxyUrl),
            .CaFile = fakes::TestCa::Shared().CaFile(),
            .More = std::move(more)};
}

}  // namespace testsupport
