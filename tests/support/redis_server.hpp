#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A real redis-server of its own for one test: a free port on 127.0.0.1, its own temporary
// folder, no persistence (--save '' --appendonly no). The constructor returns once the server
// answers PING; the destructor stops it and removes the folder. Failures to start throw.
class RedisServer {
public:
    explicit RedisServer(std::vector<std::string> extraArgs = {});
    // On `port` itself: 6379 inside a private network namespace, where the shipped binary looks.
    explicit RedisServer(std::uint16_t port, std::vector<std::string> extraArgs = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t Port() const noexcept { return port_; }
    bool Running() const noexcept { return pid_ > 0; }
    pid_t Pid() const noexcept { return pid_; }  // -1 while stopped

    // Stops the server (SIGTERM, then waits for it); Start brings it back on the same port and
    // returns once it answers again.
    void Stop();
    void Start();

private:
    void makeDir();
    bool launch();  // false when the process died or never answered

    std::vector<std::string> extraArgs_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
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
    explicit RedisCli(std::uint16_t port);  // throws when it cannot connect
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
