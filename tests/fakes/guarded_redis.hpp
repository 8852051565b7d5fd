#pragma once
// A redis-server reached every way the bot can reach one. Header-only; its user links
// cardbot_fakes (the test CA) and cardbot_redis_support, as every test does.

#include <string>

#include "fakes/test_ca.hpp"
#include "support/redis_server.hpp"

namespace fakes {

// The options of a redis-server that wants `password`, on its TCP port, on a TLS port (a leaf of
// the shared test CA for 127.0.0.1, which clients trust through TestCa::Shared().CaFile()) and on
// a unix socket.
inline testsupport::RedisServerOptions GuardedRedis(std::string password) {
    const auto leaf = TestCa::Shared().Issue({"127.0.0.1"});
    testsupport::RedisServerOptions options;
    options.Password = std::move(password);
    options.UnixSocket = true;
    options.TlsCertPem = leaf.CertPem;
    options.TlsKeyPem = leaf.KeyPem;
    return options;
}

}  // namespace fakes
