// The test certificate maker: each file verifies, or fails to verify, the way
// the TLS tests rely on, checked with OpenSSL's own certificate verifier.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_certificates.hpp"

using Quorvane::testsupport::CertificateFiles;
using Quorvane::testsupport::TestCertificates;
namespace fs = std::filesystem;

namespace {

// Deleter turns an OpenSSL free function into a unique_ptr deleter type. Each alias below then
// frees its object with the matching call when it goes out of scope, early returns included.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using ContextPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// sk_X509_pop_free frees every certificate in the stack as well as the stack itself. A certificate
// released into the untrusted stack is therefore owned by the stack from then on.
void free_stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_stack>>;

// Returns null when the file cannot be opened or holds no PEM certificate, and reads only the
// first certificate in the file. The FILE is closed by its unique_ptr on every path.
X509Ptr read_certificate(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file) return nullptr;
    return X509Ptr(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
}

// Works like read_certificate but reads a PEM private key, with no passphrase callback given.
KeyPtr read_key(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file) return nullptr;
    return KeyPtr(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
}

// OpenSSL's verdict on `leaf` for a client that trusts only `ca_file` and
// connects to `host` (a name or an IP address).
int verify(const std::string& ca_file, const CertificateFiles& leaf, const std::string& host,
           const std::optional<std::string>& intermediate = std::nullopt) {
    StorePtr store(X509_STORE_new());
    // The CA file is the only trust anchor loaded and no default paths are added, so the system
    // store plays no part in the verdict.
    EXPECT_EQ(X509_STORE_load_file(store.get(), ca_file.c_str()), 1);
    X509Ptr cert = read_certificate(leaf.cert_file);
    EXPECT_NE(cert, nullptr) << leaf.cert_file;
    // -1 matches none of the expected verdicts in the cases below, so a missing certificate fails
    // the caller's comparison as well as this check.
    if (!cert) return -1;
    StackPtr untrusted(sk_X509_new_null());
    // The intermediate goes in as untrusted: it can complete a path to the root without being
    // trusted itself. release() hands its ownership to the stack.
    if (intermediate) sk_X509_push(untrusted.get(), read_certificate(*intermediate).release());

    ContextPtr context(X509_STORE_CTX_new());
    EXPECT_EQ(X509_STORE_CTX_init(context.get(), store.get(), cert.get(), untrusted.get()), 1);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        EXPECT_EQ(X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0), 1);
    }
    // The return value is not used; the error stored in the context carries the verdict, and it is
    // X509_V_OK only when both the chain and the host check out.
    X509_verify_cert(context.get());
    return X509_STORE_CTX_get_error(context.get());
}

}  // namespace

TEST(TestCertificates, EachFileVerifiesAsItsNameSays) {
    const TestCertificates certs;
    struct Case {
        const char* what;
        CertificateFiles files;
        std::string host;
        std::optional<std::string> intermediate;
        int expected;
    };
    const std::vector<Case> cases = {
        {"good, IPv4", certs.good(), "127.0.0.1", std::nullopt, X509_V_OK},
        {"good, IPv6", certs.good(), "::1", std::nullopt, X509_V_OK},
        {"good, name", certs.good(), "localhost", std::nullopt, X509_V_OK},
        {"good, other name", certs.good(), "example.com", std::nullopt, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wrong host, IPv4", certs.wrong_host(), "127.0.0.1", std::nullopt, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"wrong host, name", certs.wrong_host(), "localhost", std::nullopt, X509_V_ERR_HOSTNAME_MISMATCH},
        {"expired", certs.expired(), "127.0.0.1", std::nullopt, X509_V_ERR_CERT_HAS_EXPIRED},
        {"unknown issuer", certs.unknown_ca(), "127.0.0.1", std::nullopt,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"chained, with intermediate", certs.chained(), "127.0.0.1", certs.intermediate_file(), X509_V_OK},
        {"chained, intermediate missing", certs.chained(), "127.0.0.1", std::nullopt,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const Case& c : cases) {
        // On failure the message prints the case name and OpenSSL's text for the expected code,
        // not for the code that came back.
        EXPECT_EQ(verify(certs.ca_file(), c.files, c.host, c.intermediate), c.expected)
            << c.what << ": " << X509_verify_cert_error_string(c.expected) << " expected";
    }
}

TEST(TestCertificates, KeysMatchTheirCertificatesAndOnlyTheOwnerReadsThem) {
    const TestCertificates certs;
    for (const CertificateFiles& files :
         {certs.good(), certs.wrong_host(), certs.expired(), certs.unknown_ca(), certs.chained()}) {
        SCOPED_TRACE(files.cert_file);
        const X509Ptr cert = read_certificate(files.cert_file);
        const KeyPtr key = read_key(files.key_file);
        ASSERT_NE(cert, nullptr);
        ASSERT_NE(key, nullptr);
        // X509_check_private_key returns 1 only when the key's public half matches the
        // certificate's public key.
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
        const fs::perms perms = fs::status(files.key_file).permissions();
        // Masking out the group and others bits requires the key to be readable by its owner
        // alone. For example, mode 0600 leaves none of those bits, while 0644 leaves group_read
        // and others_read and fails.
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    }
    // A key that belongs to another certificate is told apart.
    EXPECT_NE(X509_check_private_key(read_certificate(certs.good().cert_file).get(),
                                     read_key(certs.expired().key_file).get()),
              1);
}

TEST(TestCertificates, EachSetHasItsOwnDirectoryRemovedWithIt) {
    fs::path first_dir;
    {
        const TestCertificates first;
        const TestCertificates second;
        // The path is copied out before the scope ends so it can still be checked after both sets
        // are destroyed.
        first_dir = first.directory();
        // Two sets alive at the same time must not share a directory.
        EXPECT_NE(first.directory(), second.directory());
        EXPECT_TRUE(fs::exists(first.ca_file()));
        // Every file the accessors name exists, and nothing but them is left behind.
        std::vector<std::string> named = {first.ca_file(), first.intermediate_file()};
        for (const CertificateFiles& f : {first.good(), first.wrong_host(), first.expired(),
                                          first.unknown_ca(), first.chained()}) {
            named.push_back(f.cert_file);
            named.push_back(f.key_file);
        }
        for (const std::string& path : named) EXPECT_TRUE(fs::is_regular_file(path)) << path;
        EXPECT_FALSE(fs::exists(first.directory() / "index.txt"));
        EXPECT_FALSE(fs::exists(first.directory() / "make.log"));
    }
    // Both TestCertificates destructors have run by this point, so the first set's directory must
    // be gone.
    EXPECT_FALSE(fs::exists(first_dir));
}
