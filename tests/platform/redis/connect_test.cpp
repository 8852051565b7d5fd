// How new connections reach the server and greet it: AUTH and SELECT, TLS with a verified
// certificate, unix sockets. Real redis-servers where the server's answer matters, a recording
// peer where the bytes on the wire do.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/test_ca.hpp"
#include "platform/redis/client.hpp"
#include "support/fake_redis.hpp"
#include "support/named_case.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Errc;
using platform::Result;
using platform::redis::Client;
using platform::redis::Options;
using platform::redis::Reply;
using platform::redis::Transport;
using testsupport::Connections;
using testsupport::Execute;
using testsupport::LoopbackClient;
using testsupport::PrintTo;
using testsupport::RunTask;

// The text (or the integer) of a successful reply, else the error's message: one value to
// compare and print.
std::string outcome(const Result<Reply>& reply) {
    if (!reply) return "error: " + reply.error().message();
    return reply->Type == Reply::Kind::Integer ? std::to_string(reply->Integer) : reply->Text;
}
std::string failure(Errc e) { return "error: " + make_error_code(e).message(); }

constexpr const char* PASSWORD = "s3cret";

// Who the client ends up as on a server that wants PASSWORD for the default user and has an ACL
// user alice (password "wonder"); and whether its connection stays open.
struct AuthCase {
    const char* Name;
    const char* User;
    const char* Password;
    std::string Want;  // ACL WHOAMI's answer, or the failure
    bool Kept;         // the connection stays in the pool
};

const AuthCase AUTH_CASES[] = {
    {"DefaultUser", "", PASSWORD, "default", true},
    {"DefaultUserWrongPassword", "", "s3cre", failure(Errc::Redis), false},
    {"AclUser", "alice", "wonder", "alice", true},
    {"AclUserWithTheDefaultPassword", "alice", PASSWORD, failure(Errc::Redis), false},
    {"UnknownUser", "bob", "wonder", failure(Errc::Redis), false},
    // No AUTH at all: the command's own NOAUTH error reply, on a connection that stays.
    {"NoPassword", "", "", failure(Errc::Redis), true},
};

class Auth : public testing::TestWithParam<AuthCase> {};

TEST_P(Auth, NewConnectionsAuthenticateFirst) {
    testsupport::RedisServerOptions withPassword;
    withPassword.Password = PASSWORD;
    testsupport::RedisServer server(withPassword);
    testsupport::RedisCli(server.Port(), PASSWORD)
        .Run({"ACL", "SETUSER", "alice", "on", ">wonder", "~*", "+@all"});
    asio::io_context context;
    Options options;
    options.User = GetParam().User;
    options.Password = GetParam().Password;
    const auto client = LoopbackClient(server.Port(), options);
    EXPECT_EQ(outcome(RunTask(context, Execute(client, {"ACL", "WHOAMI"}))), GetParam().Want);
    EXPECT_EQ(Connections(server.Port(), PASSWORD), GetParam().Kept ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(All, Auth, testing::ValuesIn(AUTH_CASES), testsupport::CaseName());

TEST(Database, KeysLandInTheSelectedDatabase) {
    testsupport::RedisServer server;
    asio::io_context context;
    Options options;
    options.Database = 5;
    const auto client = LoopbackClient(server.Port(), options);
    ASSERT_EQ(outcome(RunTask(context, Execute(client, {"SET", "k", "in five"}))), "OK");
    testsupport::RedisCli cli(server.Port());
    EXPECT_EQ(cli.Run({"EXISTS", "k"}).Integer, 0);  // not in database 0
    cli.Run({"SELECT", "5"});
    EXPECT_EQ(cli.Run({"GET", "k"}).Text, "in five");
}

// The greeting goes once per connection, AUTH before SELECT before the command, each awaited
// (the peer answers a command only once it has it whole, so pipelining would show as one read).
TEST(Greeting, AuthThenSelectOncePerConnection) {
    asio::io_context context;
    testsupport::FakeRedis peer(context.get_executor(), "+OK\r\n");
    Options options;
    options.User = "u";
    options.Password = "p w";
    options.Database = 2;
    const auto client = LoopbackClient(peer.Port(), options);
    ASSERT_TRUE(RunTask(context, Execute(client, {"get", "a"})).has_value());
    ASSERT_TRUE(RunTask(context, Execute(client, {"get", "b"})).has_value());
    ASSERT_EQ(peer.Accepted(), 1u);
    EXPECT_EQ(peer.Received(0),
              "*3\r\n$4\r\nAUTH\r\n$1\r\nu\r\n$3\r\np w\r\n"
              "*2\r\n$6\r\nSELECT\r\n$1\r\n2\r\n"
              "*2\r\n$3\r\nget\r\n$1\r\na\r\n"
              "*2\r\n$3\r\nget\r\n$1\r\nb\r\n");
}

// A refused greeting closes its connection and backs off like a refused connect: the next
// command fails at once instead of trying the same password again.
TEST(Greeting, RefusalClosesTheConnectionAndBacksOff) {
    asio::io_context context;
    testsupport::FakeRedis peer(context.get_executor(), "-WRONGPASS invalid password\r\n");
    Options options;
    options.Password = "wrong";
    options.MinBackoff = 60s;
    const auto client = LoopbackClient(peer.Port(), options);
    EXPECT_EQ(outcome(RunTask(context, Execute(client, {"get", "k"}))), failure(Errc::Redis));
    testsupport::RunFor(context, 100ms);
    ASSERT_EQ(peer.Accepted(), 1u);
    EXPECT_TRUE(peer.ClosedByPeer(0));
    EXPECT_EQ(peer.Received(0), "*2\r\n$4\r\nAUTH\r\n$5\r\nwrong\r\n");  // the command never went
    EXPECT_EQ(outcome(RunTask(context, Execute(client, {"get", "k"}))), failure(Errc::Transport));
    EXPECT_EQ(peer.Accepted(), 1u);
}

TEST(UnixSocket, CarriesCommandsOnOneConnectionAndOutlivesARestart) {
    testsupport::RedisServerOptions withSocket;
    withSocket.UnixSocket = true;
    testsupport::RedisServer server(withSocket);
    asio::io_context context;
    Options options;
    options.Kind = Transport::Unix;
    options.Path = server.SocketPath();
    options.Database = 1;
    const auto client = std::make_shared<const Client>(options);
    const auto id = outcome(RunTask(context, Execute(client, {"CLIENT", "ID"})));
    ASSERT_EQ(id.rfind("error", 0), std::string::npos) << id;
    EXPECT_EQ(outcome(RunTask(context, Execute(client, {"SET", "k", "v"}))), "OK");
    EXPECT_EQ(outcome(RunTask(context, Execute(client, {"CLIENT", "ID"}))), id);
    testsupport::RedisCli cli(server.Port());
    cli.Run({"SELECT", "1"});
    EXPECT_EQ(cli.Run({"GET", "k"}).Text, "v");

    server.Stop();
    server.Start();
    // Tried once: this passes only because the idle connection's hang-up is noticed first.
    EXPECT_EQ(outcome(RunTask(context, Execute(client, {"PING"}))), "PONG");
}

TEST(UnixSocket, MissingSocketFailsAsTransport) {
    asio::io_context context;
    Options options;
    options.Kind = Transport::Unix;
    options.Path = "/nonexistent/redis.sock";
    const auto client = std::make_shared<const Client>(options);
    EXPECT_EQ(outcome(RunTask(context, Execute(client, {"PING"}))), failure(Errc::Transport));
}

class Tls : public testing::Test {
protected:
    // Before any client is made: the clients read the trusted CAs when they are created.
    const std::string caFile_ = fakes::TrustTestCa();

    static testsupport::RedisServerOptions serving(const fakes::TestCa::Leaf& leaf,
                                                   const std::string& password = PASSWORD) {
        testsupport::RedisServerOptions options;
        options.Password = password;
        options.TlsCertPem = leaf.CertPem;
        options.TlsKeyPem = leaf.KeyPem;
        return options;
    }

    static std::shared_ptr<const Client> tlsClient(const std::string& host, std::uint16_t port,
                                                   const std::string& password = PASSWORD,
                                                   Options options = {}) {
        options.Kind = Transport::Tls;
        options.Host = host;
        options.Port = port;
        options.Password = password;
        return std::make_shared<const Client>(std::move(options));
    }

    asio::io_context context_;
};

// No greeting here, so that the first reply is the first thing read after the handshake.
TEST_F(Tls, VerifiedServerKeepsItsConnection) {
    testsupport::RedisServer server(serving(fakes::TestCa::Shared().Issue({"localhost"}), ""));
    const auto client = tlsClient("localhost", server.TlsPort(), "");
    const auto id = outcome(RunTask(context_, Execute(client, {"CLIENT", "ID"})));
    ASSERT_EQ(id.rfind("error", 0), std::string::npos) << id;
    // The same connection: the session tickets that a TLS 1.3 server sends unasked after the
    // handshake must not look like a hang-up to the idle check.
    EXPECT_EQ(outcome(RunTask(context_, Execute(client, {"CLIENT", "ID"}))), id);

    server.Stop();
    server.Start();
    // Tried once: the close_notify and hang-up of the restart are noticed on the idle connection.
    EXPECT_EQ(outcome(RunTask(context_, Execute(client, {"PING"}))), "PONG");
}

TEST_F(Tls, GreetingGoesOverTls) {
    testsupport::RedisServer server(serving(fakes::TestCa::Shared().Issue({"localhost"})));
    Options options;
    options.Database = 3;
    const auto client = tlsClient("localhost", server.TlsPort(), PASSWORD, options);
    EXPECT_EQ(outcome(RunTask(context_, Execute(client, {"SET", "k", "over tls"}))), "OK");
    testsupport::RedisCli cli(server.Port(), PASSWORD);
    cli.Run({"SELECT", "3"});
    EXPECT_EQ(cli.Run({"GET", "k"}).Text, "over tls");
}

// Which certificates a client accepts: issued by a trusted CA, and for the host it dialled
// (a name, or an address literal matched against the certificate's IP addresses).
struct TrustCase {
    const char* Name;
    std::vector<std::string> CertHosts;
    bool TrustedCa;
    const char* DialledHost;
    bool Accepted;
};

const TrustCase TRUST_CASES[] = {
    {"NameMatches", {"localhost"}, true, "localhost", true},
    {"AddressMatches", {"redis.test", "127.0.0.1"}, true, "127.0.0.1", true},
    {"OtherName", {"redis.test"}, true, "localhost", false},
    {"NameButNotTheAddress", {"localhost"}, true, "127.0.0.1", false},
    {"UntrustedCa", {"localhost"}, false, "localhost", false},
};

class TlsTrust : public Tls, public testing::WithParamInterface<TrustCase> {};

TEST_P(TlsTrust, AcceptsOnlyAVerifiedCertificateForTheHost) {
    std::optional<fakes::TestCa> stranger;
    const fakes::TestCa& ca = GetParam().TrustedCa ? fakes::TestCa::Shared() : stranger.emplace();
    testsupport::RedisServer server(serving(ca.Issue(GetParam().CertHosts)));
    const auto client = tlsClient(GetParam().DialledHost, server.TlsPort());
    const auto reply = RunTask(context_, Execute(client, {"PING"}));
    if (GetParam().Accepted) {
        EXPECT_EQ(outcome(reply), "PONG");
    } else {
        EXPECT_EQ(outcome(reply), failure(Errc::Transport));
    }
}

INSTANTIATE_TEST_SUITE_P(All, TlsTrust, testing::ValuesIn(TRUST_CASES), testsupport::CaseName());

// A peer that accepts and never answers the handshake: the connect time-out covers it.
TEST_F(Tls, SilentHandshakeTimesOut) {
    testsupport::FakeRedis peer(context_.get_executor(), "");
    Options options;
    options.ConnectTimeout = 300ms;
    const auto client = tlsClient("127.0.0.1", peer.Port(), PASSWORD, options);
    EXPECT_EQ(outcome(RunTask(context_, Execute(client, {"PING"}))), failure(Errc::Timeout));
}

}  // namespace
