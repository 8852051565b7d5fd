/*
 * Runs a real redis-server as a child process and talks to it through blocking hiredis
 * connections. Construction makes a temporary folder first, because launching passes it to the
 * server and writes any TLS files there, then spawns the process and pings it until it answers.
 * The child's pid is the shared state: stopping, freezing and resuming do nothing while it is -1,
 * and starting does nothing while it is set. The command client is independent of that process and
 * needs only a port and a password.
 */
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <hiredis/hiredis.h>

extern char** environ;

namespace testsupport {
namespace {

// Returns a connected context that the caller must free with redisFree, or null. The timeout is
// split into whole seconds and the remaining microseconds: 200 ms gives {0, 200000}, 2 s gives {2,
// 0}.
redisContext* connect(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(micros / 1'000'000),
               static_cast<suseconds_t>(micros % 1'000'000)};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
    // hiredis reports a failed connection through a non-null context with err set, which still has
    // to be freed. Turning it into null leaves callers one case to test.
    if (c != nullptr && c->err != 0) {
        redisFree(c);
        return nullptr;
    }
    return c;
}

// One command on a blocking context; false unless the reply is the status `want`.
bool answers(redisContext* c, const std::vector<std::string>& args, const std::string& want) {
    // Pointers plus lengths keep each argument whole, even with blanks or zero bytes in it. They
    // borrow from `args`, which outlives the call.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lengths.data()));
    // A null reply means the connection failed. An error reply, such as a refused password, has
    // another type and so also gives false.
    const bool ok = reply != nullptr && reply->type == REDIS_REPLY_STATUS &&
                    std::string(reply->str, reply->len) == want;
    if (reply != nullptr) freeReplyObject(reply);
    return ok;
}

// AUTH has to come before PING, since a server with a password refuses other commands until then.
// Each call opens and frees its own connection, so launch can repeat it while the server is still
// coming up.
bool answersPing(std::uint16_t port, const std::string& password) {
    redisContext* c = connect(port, std::chrono::milliseconds(200));
    if (c == nullptr) return false;
    const bool pong =
        (password.empty() || answers(c, {"AUTH", password}, "OK")) && answers(c, {"PING"}, "PONG");
    redisFree(c);
    return pong;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush brings out a write error while it can still be reported; the stream's destructor
    // would swallow it. A file that failed to open ends here too.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Binds to port 0, left so by the zeroed address, which makes the kernel pick a free port;
// getsockname then reads it back. Closing the socket releases the port, so another process can
// take it before the caller does.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind to a free port failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

void RedisServer::makeDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cardbot-redis-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
}

namespace {
RedisServerOptions withArgs(std::vector<std::string> extraArgs) {
    RedisServerOptions options;
    options.ExtraArgs = std::move(extraArgs);
    return options;
}
}  // namespace

RedisServer::RedisServer(std::vector<std::string> extraArgs)
    : RedisServer(withArgs(std::move(extraArgs))) {}

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
    makeDir();
    // The port is free when chosen but may be taken before redis-server binds it: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        // Zero makes launch pick a new TLS port as well, as either port may be why the last
        // attempt failed.
        tlsPort_ = 0;
        if (launch()) return;
    }
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("redis-server did not start; see its log in the temp folder");
}

// The port is fixed here, so retries go through Start on the same number instead of choosing
// another.
RedisServer::RedisServer(std::uint16_t port, std::vector<std::string> extraArgs)
    : options_(withArgs(std::move(extraArgs))), port_(port) {
    makeDir();
    try {
        Start();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the folder is
        // removed here.
        std::filesystem::remove_all(dir_);
        throw;
    }
}

// The server is stopped before its folder goes, and the error_code overload keeps a failed removal
// from throwing out of the destructor.
RedisServer::~RedisServer() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void RedisServer::Start() {
    if (Running()) return;
    // Right after a stop the old listener may linger for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (launch()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("redis-server did not restart on its port");
}

// The Running check also guards the kill below: a pid of -1 would signal every process the test
// may signal.
void RedisServer::Stop() {
    if (!Running()) return;
    Resume();  // a stopped process would not act on SIGTERM, and waitpid would wait for ever
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Cleared only once waitpid has reaped the child, so a following Start does not overlap the
    // old process.
    pid_ = -1;
}

void RedisServer::Pause() {
    if (!Running() || paused_) return;
    ::kill(pid_, SIGSTOP);
    // WUNTRACED makes waitpid return when the child stops, not only when it exits. A stop is
    // reported once, so without the paused_ check a second Pause would wait for ever.
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
    paused_ = true;
}

void RedisServer::Resume() {
    if (!Running() || !paused_) return;
    ::kill(pid_, SIGCONT);
    int status = 0;
    ::waitpid(pid_, &status, WCONTINUED);
    paused_ = false;
}

// Spawns one process and waits up to 10 seconds for its PING. On false the child has been reaped
// and pid_ is -1, so the caller can simply call again.
bool RedisServer::launch() {
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no",
                                     "--dir",
                                     dir_.string(),
                                     "--logfile",
                                     (dir_ / "redis.log").string()};
    if (!options_.Password.empty()) {
        args.insert(args.end(), {"--requirepass", options_.Password});
    }
    if (options_.UnixSocket) {
        args.insert(args.end(), {"--unixsocket", SocketPath(), "--unixsocketperm", "700"});
    }
    if (!options_.TlsCertPem.empty() && !options_.TlsKeyPem.empty()) {
        if (tlsPort_ == 0) tlsPort_ = FreePort();  // kept across Stop and Start
        writeFile(dir_ / "tls-cert.pem", options_.TlsCertPem);
        writeFile(dir_ / "tls-key.pem", options_.TlsKeyPem);
        args.insert(args.end(), {"--tls-port", std::to_string(tlsPort_), "--tls-cert-file",
                                 (dir_ / "tls-cert.pem").string(), "--tls-key-file",
                                 (dir_ / "tls-key.pem").string(), "--tls-auth-clients", "no"});
    }
    args.insert(args.end(), options_.ExtraArgs.begin(), options_.ExtraArgs.end());
    // argv points into the strings of `args`, so it is filled only after the last insertion, which
    // could move them. posix_spawnp needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A failed spawn throws instead of returning false, which ends the callers' retry loops at
    // once.
    if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot run redis-server (is it installed?)");
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answersPing(port_, options_.Password)) return true;
        int status = 0;
        // With WNOHANG this returns 0 while the child lives and its pid once it has exited, so an
        // early death ends the wait without using up the deadline.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it exited: most likely the port was taken
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still alive but silent: it is stopped and reaped so that the next attempt starts without it.
    Stop();
    return false;
}

std::string RedisServer::Url(std::string_view scheme, std::string_view userInfo,
                             std::uint32_t db) const {
    std::string url(scheme);
    url.append("://");
    if (!userInfo.empty()) url.append(userInfo).append("@");
    if (scheme == "unix") return url + SocketPath() + "?db=" + std::to_string(db);
    const std::uint16_t port = scheme == "rediss" ? tlsPort_ : port_;
    return url + "127.0.0.1:" + std::to_string(port) + "/" + std::to_string(db);
}

RedisCli::RedisCli(std::uint16_t port, const std::string& password)
    : context_(connect(port, std::chrono::seconds(2))) {
    if (context_ == nullptr) throw std::runtime_error("redis-cli: cannot connect");
    if (!password.empty() &&
        !answers(static_cast<redisContext*>(context_), {"AUTH", password}, "OK")) {
        // Freed by hand, since the destructor will not run after this throw.
        redisFree(static_cast<redisContext*>(context_));
        throw std::runtime_error("redis-cli: the password was refused");
    }
}

RedisCli::~RedisCli() { redisFree(static_cast<redisContext*>(context_)); }

// Only a lost connection throws; an error from the server comes back as a reply with its type and
// message.
CliReply RedisCli::Run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(redisCommandArgv(static_cast<redisContext*>(context_),
                                                            static_cast<int>(args.size()),
                                                            argv.data(), lengths.data()));
    if (reply == nullptr) throw std::runtime_error("redis-cli: connection failed");
    CliReply out;
    out.Type = reply->type;
    out.Integer = reply->integer;
    // Text is copied before the reply is freed. `str` is null for replies without text, such as
    // integers, and Text then stays empty.
    if (reply->str != nullptr) out.Text.assign(reply->str, reply->len);
    freeReplyObject(reply);
    return out;
}

}  // namespace testsupport
