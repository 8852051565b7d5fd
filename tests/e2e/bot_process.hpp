#pragma once
// The shipped binary as the end-to-end tests and the whole-bot benchmark start it: inside the
// caller's private network namespace (namespace.hpp), listening on port 80, finding Redis on
// localhost:6379 (a testsupport::RedisServer on BOT_REDIS_PORT), and reaching VK, Scryfall and
// the store only through one proxy (a fakes::FakeProxy that ends TLS with the test CA, which the
// bot trusts through SSL_CERT_FILE).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/process.hpp"
#include "support/loopback_http.hpp"

namespace testsupport {

// Fixed in the binary, so free only inside a namespace of the caller's own.
inline constexpr std::uint16_t BOT_PORT = 80;
inline constexpr std::uint16_t BOT_REDIS_PORT = 6379;

struct BotSettings {
    std::string Binary;  // the caller's CARDBOT_BINARY
    // The four VK values.
    std::string Token;
    std::string Secret;
    std::int64_t GroupId = 0;
    std::string Confirmation;
    std::string Mode = "test";      // CARDBOT_MODE; "test" keeps start-up quiet
    std::string Proxy;              // http_proxy and https_proxy: the fake proxy's Url()
    std::string CaFile;             // SSL_CERT_FILE: fakes::TestCa::Shared().CaFile()
    std::vector<std::string> More;  // further NAME=value settings, after the ones above
    // Where the bot listens, waited for at start: CARDBOT_LISTEN among More says so to the bot.
    std::uint16_t Port = BOT_PORT;
};

// Everything the binary gets in its environment; nothing of the caller's own environment
// reaches it, so that a proxy or a CARDBOT_ setting of the shell running the tests cannot.
std::vector<std::string> BotEnvironment(const BotSettings& settings);

// The binary running with BotEnvironment, its standard output on `stdoutFd` (-1: /dev/null) and
// its standard error captured. The constructor returns once settings.Port accepts connections; it
// throws std::runtime_error, with what the bot wrote on standard error, when the bot cannot be
// started, ends first, or does not listen within 20 s. The destructor kills a bot still running.
class BotProcess {
public:
    explicit BotProcess(const BotSettings& settings, int stdoutFd = -1);
    BotProcess(const BotProcess&) = delete;
    BotProcess& operator=(const BotProcess&) = delete;

    pid_t Pid() const noexcept { return process_.Pid(); }
    Process& Child() noexcept { return process_; }         // to signal it and wait for its end
    std::string Errors() const { return errors_.Text(); }  // its standard error so far

private:
    Capture errors_;  // first: the process writes to it until it is reaped
    Process process_;
};

}  // namespace testsupport
