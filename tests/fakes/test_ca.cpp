/*
 * Creates a throwaway certificate authority, so that test clients can verify the fakes' TLS for
 * real. The constructor makes a key and a self-signed certificate, and writes the certificate to a
 * temporary directory that the destructor removes. Issue signs a fresh leaf for a list of hosts,
 * and ServerContext wraps such a leaf in a TLS server context. TrustTestCa points OpenSSL's
 * default trust at the file of the one shared instance. Failed checks surface as exceptions.
 */
#include "fakes/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace fakes {
namespace {

// Test support: a failure to make a certificate is a broken machine, reported by exception.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// These deleters let unique_ptr own the OpenSSL objects, so they are released when a later check
// throws.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtFree>;

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The value is in OpenSSL's configuration syntax. The context names both certificates because some
// values are computed from them: "hash" from the subject's public key, "keyid:always" from the
// issuer's key identifier. X509_add_ext stores a copy, so ext still frees its own.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// The result has no issuer, extensions or signature yet; the caller adds these, signing last.
Cert newCert(EVP_PKEY* subjectKey, const std::string& commonName) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);  // v3
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit, for example 0xC3 to 0x43, also keeps the encoded integer within 16
    // bytes, since no leading zero is needed.
    serial[0] &= 0x7F;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
          "serial");
    BN_free(bn);
    // Valid from an hour ago, which tolerates a clock that is slightly behind, until seven days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("cardbot tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");
    return cert;
}

std::string pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM cert");
    // The memory belongs to bio, so it is copied into the string before bio is freed.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Keys {
    Key CaKey;
    Cert CaCert;
};

TestCa::TestCa() : keys_(std::make_unique<Keys>()) {
    keys_->CaKey = newKey();
    keys_->CaCert = newCert(keys_->CaKey.get(), "cardbot test CA");
    X509* ca = keys_->CaCert.get();
    // Issuer and subject are the same name: the certificate is self-signed.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    // The signature covers the names and extensions, so it comes after them. X509_sign returns the
    // signature's size, hence the test for more than zero.
    check(X509_sign(ca, keys_->CaKey.get(), EVP_sha256()) > 0, "CA signature");

    std::string pattern = (std::filesystem::temp_directory_path() / "cardbot-ca-XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards pattern holds the real path.
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
    caFile_ = dir_ + "/ca.pem";
    std::ofstream(caFile_, std::ios::binary) << pem(ca);
    char hashed[16];
    // OpenSSL finds a CA in a directory by a file named after its subject hash: a hash of 0x1a2b3c
    // gives "001a2b3c.0". The second copy lets the directory serve as a CA path.
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca));
    std::ofstream(dir_ + "/" + hashed, std::ios::binary) << pem(ca);
}

TestCa::~TestCa() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

TestCa& TestCa::Shared() {
    // Built on first use, with thread-safe initialisation, and destroyed at normal exit, which
    // removes the directory.
    static TestCa ca;
    return ca;
}

TestCa::Leaf TestCa::Issue(const std::vector<std::string>& hosts) const {
    check(!hosts.empty(), "a leaf needs a host name");
    Key key = newKey();
    Cert cert = newCert(key.get(), hosts.front());
    X509* leaf = cert.get();
    X509* ca = keys_->CaCert.get();
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    std::string names;
    for (const auto& host : hosts) {
        boost::system::error_code notAnAddress;
        boost::asio::ip::make_address(host, notAnAddress);
        if (!names.empty()) names += ',';
        names += (notAnAddress ? "DNS:" : "IP:") + host;
    }
    addExtension(leaf, ca, NID_subject_alt_name, names);
    addExtension(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf, ca, NID_key_usage, "critical,digitalSignature");
    addExtension(leaf, ca, NID_ext_key_usage, "serverAuth");
    // Copied from the CA's subject key identifier, so the constructor must have added that one.
    addExtension(leaf, ca, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(leaf, keys_->CaKey.get(), EVP_sha256()) > 0, "leaf signature");
    return {pem(leaf), pem(key.get())};
}

std::shared_ptr<boost::asio::ssl::context> TestCa::ServerContext(
    const std::vector<std::string>& hosts) const {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    // Each call issues a new key and certificate, so callers keep the context if they want to
    // reuse it.
    const Leaf leaf = Issue(hosts);
    context->use_certificate_chain(boost::asio::buffer(leaf.CertPem));
    context->use_private_key(boost::asio::buffer(leaf.KeyPem), ssl::context::pem);
    return context;
}

// Changes the environment of the whole process, replacing an earlier value. It must run before a
// client loads OpenSSL's default verify paths, as the variable is read then.
const std::string& TrustTestCa() {
    const std::string& file = TestCa::Shared().CaFile();
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    return file;
}

}  // namespace fakes
