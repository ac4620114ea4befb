// A wss:// client given no CA file trusts what the trust store search finds:
// SSL_CERT_FILE naming the run's test root lets it connect, and one naming
// nothing makes the connect error say that no bundle was found. Each case
// runs in a process of its own, so setting the variables touches no other;
// SSL_CERT_DIR, which a machine may set, is cleared so that it adds nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/exceptions.hpp"
#include "end_to_end_fixture.hpp"
#include "support/test_certificates.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::error_of;
using testsupport::TestCertificates;

constexpr uint16_t kEchoOp = 0x0B02;

const TestCertificates& certificates() {
    static const TestCertificates made;
    return made;
}

struct TlsEchoServer : EndToEnd {
    explicit TlsEchoServer(Config config) : EndToEnd(std::move(config)) {
        server()->register_anon_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader& reader) {
            return PayloadBuilder(kEchoOp).add_param(reader.read_param_bytes()).build();
        });
    }
    std::string wss_uri() const { return "wss://127.0.0.1:" + std::to_string(ts.port); }
};

Config tls_server_config() {
    Config config = Config::with_defaults();
    config.tls.cert_file = certificates().good().cert_file;
    config.tls.key_file = certificates().good().key_file;
    return config;
}

TEST(TlsTrustStore, SslCertFileIsTrustedWithoutACaFile) {
    TlsEchoServer server(tls_server_config());
    server.ts.start();
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", certificates().ca_file().c_str(), 1);
    TestClient c;  // no tls.ca_file
    c.client->connect(server.wss_uri(), e2e::WAIT);
    const Payload answer = c.client->sync_request(e2e::text_payload(kEchoOp, "trusted"), 10000);
    EXPECT_EQ(e2e::first_text(answer), "trusted");
    ::unsetenv("SSL_CERT_FILE");
}

TEST(TlsTrustStore, NoBundleFoundIsTheConnectError) {
    TlsEchoServer server(tls_server_config());
    server.ts.start();
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    TestClient c;
    const std::string error = error_of<CertificateRejected>([&] { c.client->connect(server.wss_uri(), e2e::WAIT); });
    EXPECT_EQ(error,
              "Server certificate rejected: no CA bundle found: SSL_CERT_FILE names /nonexistent/ca.pem, which is "
              "not a certificate file; give the CA file in tls.ca_file or SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace Quorvane
