// WebSocket over TLS (wss://) between the real endpoints, with certificates
// made for the run: the client accepts only a certificate that chains to the
// trusted root, is in date and names the host it dialled, and reports any
// other as CertificateRejected. The encrypted session runs inside TLS exactly
// as over plain TCP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/exceptions.hpp"
#include "end_to_end_fixture.hpp"
#include "support/test_certificates.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::error_of;
using testsupport::CertificateFiles;
using testsupport::TestCertificates;

constexpr uint16_t kEchoOp = 0x0B01;

// One set of certificates for the whole file.
const TestCertificates& certificates() {
    static const TestCertificates made;
    return made;
}

Config server_config(const CertificateFiles& files, const std::string& chain_file = "") {
    Config config = Config::with_defaults();
    config.tls.cert_file = files.cert_file;
    config.tls.key_file = files.key_file;
    config.tls.chain_file = chain_file;
    return config;
}

Config client_config(const std::string& ca_file) {
    Config config = Config::with_defaults();
    config.tls.ca_file = ca_file;
    return config;
}

// A TLS server that answers kEchoOp requests with their payload.
struct TlsServer : EndToEnd {
    explicit TlsServer(Config config) : EndToEnd(std::move(config)) {
        auto echo = [](net::connection_hdl, PayloadReader& reader) {
            return PayloadBuilder(kEchoOp).add_param(reader.read_param_bytes()).build();
        };
        server()->register_request_handler(kEchoOp, echo);
        server()->register_anon_request_handler(kEchoOp, echo);
    }
    // run returns once the port is bound (the plain probe of EndToEnd::start
    // would not get through the TLS handshake).
    bool start() {
        ts.start();
        return true;
    }
    std::string wss_uri(const std::string& host = "127.0.0.1") const {
        return "wss://" + host + ":" + std::to_string(ts.port);
    }
};

void expect_echo(net::WsClientWrapper& client) {
    const Payload answer = client.sync_request(e2e::text_payload(kEchoOp, "over TLS"), 10000);
    EXPECT_EQ(e2e::first_text(answer), "over TLS");
}

TEST(TlsEndpoints, TrustedCertificateCarriesTheSessionByAddressAndByName) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        TlsServer server(server_config(certificates().good()));
        ASSERT_TRUE(server.start());
        TestClient c(std::nullopt, client_config(certificates().ca_file()));
        c.client->connect(server.wss_uri(host), e2e::WAIT);
        expect_echo(*c.client);
        // The server's side is the usual one: an anonymous session it can address.
        c.client->send(Payload(e2e::kHelloOp, {}));
        ASSERT_TRUE(server.anonymous.take().has_value());
    }
}

TEST(TlsEndpoints, IntermediateFromTheChainFileCompletesTheChain) {
    TlsServer server(server_config(certificates().chained(), certificates().intermediate_file()));
    ASSERT_TRUE(server.start());
    TestClient c(std::nullopt, client_config(certificates().ca_file()));
    c.client->connect(server.wss_uri(), e2e::WAIT);
    expect_echo(*c.client);
}

TEST(TlsEndpoints, CertificatesThatDoNotVerifyAreRejectedWithTheReason) {
    struct Case {
        const char* name;
        CertificateFiles files;
        std::string reason;
    };
    const Case cases[] = {
        {"wrong host", certificates().wrong_host(), "it is not valid for 127.0.0.1"},
        {"unknown issuer", certificates().unknown_ca(), "unable to get local issuer certificate"},
        {"expired", certificates().expired(), "certificate has expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(server_config(c.files));
        ASSERT_TRUE(server.start());
        TestClient client(std::nullopt, client_config(certificates().ca_file()));
        const std::string error = error_of<CertificateRejected>(
            [&] { client.client->connect(server.wss_uri(), e2e::WAIT); });
        EXPECT_EQ(error, "Server certificate rejected: " + c.reason);
        EXPECT_EQ(client.ready.size(), 0u);
        EXPECT_EQ(server.server()->session_count(), 0u);
    }
}

TEST(TlsEndpoints, WithoutTheRootTheSystemStoreDoesNotTrustTheTestCertificate) {
    TlsServer server(server_config(certificates().good()));
    ASSERT_TRUE(server.start());
    TestClient c;  // no CA file: the system's trust store
    const std::string error = error_of<CertificateRejected>([&] { c.client->connect(server.wss_uri(), e2e::WAIT); });
    EXPECT_EQ(error, "Server certificate rejected: unable to get local issuer certificate");
}

TEST(TlsEndpoints, VerificationTurnedOffAcceptsAnyCertificate) {
    TlsServer server(server_config(certificates().unknown_ca()));
    ASSERT_TRUE(server.start());
    Config config = client_config("");
    config.tls.verify_peer = false;
    TestClient c(std::nullopt, config);
    c.client->connect(server.wss_uri(), e2e::WAIT);
    expect_echo(*c.client);
}

TEST(TlsEndpoints, HostCheckTurnedOffAcceptsACertificateForAnotherHost) {
    TlsServer server(server_config(certificates().wrong_host()));
    ASSERT_TRUE(server.start());
    Config config = client_config(certificates().ca_file());
    config.tls.verify_hostname = false;
    TestClient c(std::nullopt, config);
    c.client->connect(server.wss_uri(), e2e::WAIT);
    expect_echo(*c.client);
}

TEST(TlsEndpoints, PlainAndTlsDoNotMix) {
    // A plain client at a TLS server, and a TLS client at a plain server:
    // neither ever becomes ready, and the TLS client never falls back.
    TlsServer tls(server_config(certificates().good()));
    ASSERT_TRUE(tls.start());
    TestClient plain;
    EXPECT_THROW(plain.client->connect(tls.uri(), e2e::WAIT), RuntimeError);
    EXPECT_EQ(plain.ready.size(), 0u);

    EndToEnd plain_server;
    ASSERT_TRUE(plain_server.start());
    TestClient secure(std::nullopt, client_config(certificates().ca_file()));
    EXPECT_THROW(secure.client->connect("wss://127.0.0.1:" + std::to_string(plain_server.ts.port), e2e::WAIT),
                 ServerUnreachable);
    EXPECT_EQ(secure.ready.size(), 0u);
}

TEST(TlsEndpoints, UnreadableCertificateOrKeyFailsTheServersConstruction) {
    const std::string missing = (certificates().directory() / "missing.pem").string();
    const CertificateFiles good = certificates().good();
    const CertificateFiles broken[] = {{missing, good.key_file}, {good.cert_file, missing},
                                       {good.cert_file, certificates().expired().key_file}};
    for (const CertificateFiles& files : broken) {
        SCOPED_TRACE(files.cert_file + " " + files.key_file);
        EXPECT_THROW(net::WsServerWrapper(nettest::server_keypair(), server_config(files)), InvalidArgument);
    }
}

// With no CA file the client trusts what the trust store search finds
// (net/trust_store.hpp): SSL_CERT_FILE naming the test root lets it connect,
// and one naming nothing makes the connect error say that no bundle was
// found. Each case runs in a process of its own, so the variables touch no
// other; SSL_CERT_DIR, which a machine may set, is cleared so it adds nothing.
TEST(TlsEndpoints, SslCertFileIsTrustedWithoutACaFile) {
    // Set before any endpoint thread runs, so none reads the environment meanwhile.
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", certificates().ca_file().c_str(), 1);
    TlsServer server(server_config(certificates().good()));
    ASSERT_TRUE(server.start());
    TestClient c;
    c.client->connect(server.wss_uri(), e2e::WAIT);
    expect_echo(*c.client);
}

TEST(TlsEndpoints, NoBundleFoundIsTheConnectError) {
    // Set before any endpoint thread runs, so none reads the environment meanwhile.
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    TlsServer server(server_config(certificates().good()));
    ASSERT_TRUE(server.start());
    TestClient c;
    const std::string error = error_of<CertificateRejected>([&] { c.client->connect(server.wss_uri(), e2e::WAIT); });
    EXPECT_EQ(error,
              "Server certificate rejected: no CA bundle found: SSL_CERT_FILE names /nonexistent/ca.pem, which is "
              "not a certificate file; give the CA file in tls.ca_file or SSL_CERT_FILE");
}

}  // namespace
}  // namespace Quorvane
