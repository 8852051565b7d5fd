#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace fakes {

// A certificate authority made when a test run starts, so that curl verifies the fakes' TLS
// exactly as it verifies real services: the client trusts CaFile() (through SSL_CERT_FILE), the
// fakes serve leaves it signed. Keys are P-256, made in microseconds; nothing is kept on disk
// after the process: the temporary folder goes with the object.
class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The process's one CA, made on first use.
    static TestCa& Shared();

    // The CA certificate in PEM, in a file of a temporary folder of its own.
    const std::string& CaFile() const { return caFile_; }
    // That folder, which also holds the certificate under its subject-hash name ("1a2b3c4d.0"),
    // as OpenSSL looks certificates up in an SSL_CERT_DIR.
    const std::string& Dir() const { return dir_; }

    struct Leaf {
        std::string CertPem;  // the leaf alone; the CA is the client's trust anchor
        std::string KeyPem;
    };
    // A server certificate valid for every name in `hosts`: DNS names, or IPv4/IPv6 literals
    // (written as IP subject alternative names). The first is also the subject's common name.
    Leaf Issue(const std::vector<std::string>& hosts) const;

    // A TLS server context (TLS 1.2 and 1.3) presenting a leaf for `hosts`.
    std::shared_ptr<boost::asio::ssl::context> ServerContext(
        const std::vector<std::string>& hosts) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string dir_;
    std::string caFile_;
};

// Sets SSL_CERT_FILE to the shared CA's file, so that every Client made afterwards in this process
// trusts the fakes (beside the system store's directory). Call before the first Client is made,
// while no other thread reads the environment; a fixture does it in its first member:
// `const std::string caFile_ = fakes::TrustTestCa();`. Returns the file.
const std::string& TrustTestCa();

}  // namespace fakes
