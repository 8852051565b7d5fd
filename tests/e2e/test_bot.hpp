#pragma once
// The bot as the end-to-end tests start it. Header-only, for CARDBOT_BINARY of the test's own
// build; a binary that includes it links cardbot_fakes (the test CA).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/bot_process.hpp"
#include "fakes/test_ca.hpp"
#include "support/loopback_http.hpp"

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

// The value of `series` (as the page writes it, labels included) on the metrics page of the bot
// whose admin listener is 127.0.0.1:`adminPort`; -1 when the page or the series is not there.
inline double ScrapedValue(std::uint16_t adminPort, std::string_view series) {
    const auto page = Get(adminPort, "/metrics");
    if (!page || page->Status != 200) return -1;
    const std::string start = "\n" + std::string(series) + " ";
    const auto at = ("\n" + page->Body).find(start);
    if (at == std::string::npos) return -1;
    return std::stod(page->Body.substr(at + start.size() - 1));
}

// What the bot on `adminPort` has in hand: accepted messages whose search has not ended. At 0
// after the last post, no reply of what was posted is still to come.
inline double SearchesInFlight(std::uint16_t adminPort) {
    return ScrapedValue(adminPort, "cardbot_searches_in_flight");
}

}  // namespace testsupport
