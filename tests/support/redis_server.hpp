#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// What a RedisServer asks for and listens on beyond its plain TCP port on 127.0.0.1, which it
// always has (the start-up check and RedisCli use it).
struct RedisServerOptions {
    std::vector<std::string> ExtraArgs;  // appended to the command line as they are
    // --requirepass: the default user needs it; the start-up check authenticates with it, and
    // so must RedisCli (its second argument).
    std::string Password;
    bool UnixSocket = false;  // also listens on SocketPath(), in the server's folder
    // When both are set: also TLS on TlsPort() (a free port of its own), presenting this leaf
    // and key in PEM (fakes::TestCa::Issue gives them) and asking for no client certificate.
    std::string TlsCertPem;
    std::string TlsKeyPem;
};

// A real redis-server of its own for one test: a free port on 127.0.0.1, its own temporary
// folder, no persistence (--save '' --appendonly no). The constructor returns once the server
// answers PING; the destructor stops it and removes the folder. Failures to start throw.
class RedisServer {
public:
    explicit RedisServer(std::vector<std::string> extraArgs = {});
    explicit RedisServer(RedisServerOptions options);
    // On `port` itself: 6379 inside a private network namespace, where the shipped binary looks.
    explicit RedisServer(std::uint16_t port, std::vector<std::string> extraArgs = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t Port() const noexcept { return port_; }
    std::uint16_t TlsPort() const noexcept { return tlsPort_; }  // 0 without TLS
    std::string SocketPath() const { return (dir_ / "redis.sock").string(); }
    // The server as a URL in the form the bot reads: scheme "redis" (its TCP port), "rediss"
    // (its TLS port) or "unix" (its socket), with `userInfo` before an "@" unless empty
    // (":password", "user:password", percent-encoded as the URL needs) and database `db`.
    std::string Url(std::string_view scheme, std::string_view userInfo, std::uint32_t db) const;
    bool Running() const noexcept { return pid_ > 0; }
    pid_t Pid() const noexcept { return pid_; }  // -1 while stopped

    // Stops the server (SIGTERM, then waits for it); Start brings it back on the same port and
    // returns once it answers again.
    void Stop();
    void Start();

    // Freezes the server (SIGSTOP, returning once it has stopped): its connections stay open
    // and take commands that nobody answers, as a server stalled by the host would. Resume
    // (SIGCONT) lets it answer them; Stop and the destructor resume it first.
    void Pause();
    void Resume();

private:
    void makeDir();
    bool launch();  // false when the process died or never answered

    RedisServerOptions options_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::uint16_t tlsPort_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
};

// hiredis's own blocking client, for the test thread to look at the server beside the code
// under test (TTL, TYPE, CLIENT LIST). Never used on an event loop.
struct CliReply {
    int Type = 0;  // REDIS_REPLY_*
    std::string Text;
    long long Integer = 0;
};

class RedisCli {
public:
    // Throws when it cannot connect, or when the server refuses `password` (sent with AUTH
    // unless empty).
    explicit RedisCli(std::uint16_t port, const std::string& password = "");
    ~RedisCli();
    RedisCli(const RedisCli&) = delete;
    RedisCli& operator=(const RedisCli&) = delete;

    // One command; throws when the connection fails.
    CliReply Run(const std::vector<std::string>& args);

private:
    void* context_;  // redisContext*, kept out of this header
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

}  // namespace testsupport
