// Client connection lifecycle against a scripted server peer: connecting,
// the handshake, the send path and its limits, closing, reconnecting and
// destruction in awkward places.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "client_fake_server.hpp"
#include "common/bounded_wait.hpp"
#include "core/exceptions.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace {

using nettest::error_of;
using test::ClientHarness;
using test::FakeServer;
using test::payload_of;

// Both strings fail when the connection object is created, before any socket or thread exists.
TEST(ClientConnect, UnusableUriIsReportedAndStartsNothing) {
    for (const std::string uri : {"not a uri", "ftp://127.0.0.1:1/"}) {
        ClientHarness harness;
        testing::internal::CaptureStderr();
        // connect is called directly, not through the harness: for these URIs it reports on stderr
        // instead of throwing.
        harness.client->connect(uri);
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 checks for a prefix: it returns 0 only when err starts with the
        // message.
        EXPECT_EQ(err.rfind("Connection failed: Could not create connection: ", 0), 0u) << uri << ": " << err;
        // No thread was started: disconnect has nothing to wait for and no
        // callback ever runs.
        harness.client->disconnect();
        // A zero timeout checks the inbox without waiting.
        EXPECT_FALSE(harness.disconnected.pop(std::chrono::milliseconds(0)).has_value());
    }
}

TEST(ClientConnect, RefusedConnectionReportsDisconnectAndNeverReady) {
    ClientHarness harness;
    // unused_port returns a loopback port with no listener, so the TCP connection is refused.
    harness.client->connect("ws://127.0.0.1:" + std::to_string(test::unused_port()));
    ASSERT_TRUE(harness.disconnected.pop().has_value());
    EXPECT_EQ(harness.ready.size(), 0u);
    // After a failed connection, send still refuses with the not-ready error instead of failing in
    // some other way.
    EXPECT_EQ(error_of<LogicError>([&] { harness.client->send(payload_of(1, "x")); }),
              "Session not ready for sending data.");
}

TEST(ClientConnect, HandshakeCompletesAndPayloadsFlowEncrypted) {
    FakeServer server;
    ClientHarness harness;
    ASSERT_TRUE(harness.connect(server.uri()));
    auto hello = server.hellos().pop();
    ASSERT_TRUE(hello.has_value());
    // The default config offers every supported version.
    EXPECT_EQ(hello->supported_versions, SUPPORTED_VERSIONS);
    // No identity was set on the client.
    EXPECT_FALSE(hello->has_client_identity);

    harness.client->send(payload_of(42, "first"));
    harness.client->send(payload_of(43, "second"));
    // The server decrypts each packet with its own session, so getting back equal payloads in
    // order shows both sides' counters stay in step.
    auto first = server.payloads().pop();
    auto second = server.payloads().pop();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, payload_of(42, "first"));
    EXPECT_EQ(*second, payload_of(43, "second"));
}

TEST(ClientConnect, UntrustworthyServerHelloFailsTheHandshake) {
    struct Case {
        FakeServer::Options options;
        std::string error;
    };
    // Each case breaks one part of the ServerHello.
    Case cases[3];
    cases[0].options.forge_signature = true;
    cases[0].error = "Server's signature for its ephemeral key is invalid.";
    // The signature does not cover the version, so the hello is otherwise valid; 0x0200 is simply
    // not in the client's list.
    cases[1].options.announce_version = 0x0200;
    cases[1].error = "Server selected a protocol version that the client does not support.";
    // The hello is cut short, so parsing stops before the signature, as the expected error says.
    cases[2].options.truncate_hello = 97;
    cases[2].error = "Invalid ServerHello data: too short for signature.";
    for (const Case& c : cases) {
        FakeServer server(c.options);
        ClientHarness harness;
        testing::internal::CaptureStderr();
        // A failed handshake does not show up here: the test observes it through the server's
        // close code, stderr and the disconnect callback.
        harness.client->connect(server.uri());
        // The client ends the connection with a going-away close.
        auto code = server.closes().pop();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(code.has_value()) << c.error;
        EXPECT_EQ(*code, 1001);
        EXPECT_NE(err.find("Message processing failed: " + c.error + "\n"), std::string::npos) << err;
        // ready never fired, because the handshake did not complete.
        EXPECT_EQ(harness.ready.size(), 0u);
        // The application learns that the connection is gone.
        EXPECT_TRUE(harness.disconnected.pop().has_value()) << c.error;
    }
}

TEST(ClientConnect, OversizedMessagesAreRefusedByTheTransport) {
    FakeServer server;
    Config config = Config::with_defaults();
    // A 1024-byte frame limit is below the 2000-byte payload, so the encrypted message cannot fit.
    config.message_limits.max_ws_frame_size = 1024;
    ClientHarness harness(config);
    // Fails the test if the transport lets the payload through to dispatch.
    harness.client->set_default_payload_handler([](Payload) { ADD_FAILURE() << "oversized payload dispatched"; });
    ASSERT_TRUE(harness.connect(server.uri()));
    server.send_payload(Payload(5, Bytes(2000, 0x01)));
    // The WebSocket layer closes with "message too big"; the client reports
    // the lost connection.
    ASSERT_TRUE(harness.disconnected.pop().has_value());
    auto code = server.closes().pop();
    ASSERT_TRUE(code.has_value());
    // 1009 is the standard WebSocket code for a message too big.
    EXPECT_EQ(*code, 1009);
    EXPECT_EQ(error_of<LogicError>([&] { harness.client->send(payload_of(1, "x")); }),
              "Session not ready for sending data.");
}

TEST(ClientConnect, ADroppedConnectionLeavesRequestsToTheirTimeLimit) {
    FakeServer server;
    ClientHarness harness;
    ASSERT_TRUE(harness.connect(server.uri()));
    // The second argument sets a time limit for this request.
    std::future<Payload> limited = harness.client->async_request(payload_of(9, "q"), 100);
    ASSERT_TRUE(server.payloads().pop().has_value());
    // The TCP socket is closed with no closing handshake.
    server.drop();
    ASSERT_TRUE(harness.disconnected.pop().has_value());
    // 1006 is the standard code for a connection lost without a close frame.
    EXPECT_EQ(harness.client->get_close_code(), 1006);
    ASSERT_EQ(limited.wait_for(test::kWait), std::future_status::ready);
    // This request ends by its time limit, not with "Client disconnected" as it does when the
    // client is destroyed.
    EXPECT_EQ(error_of<TimeoutError>([&] { limited.get(); }), "Request timed out");
}

TEST(ClientSend, HonoursTheDecryptedPayloadLimit) {
    struct Case {
        bool enabled;
        uint32_t limit;
        std::size_t size;
        bool accepted;
    };
    const Case cases[] = {
        {true, 16, 16, true}, {true, 16, 17, false}, {false, 16, 17, true}, {true, 0, 70000, true},
    };
    // One server is shared by all cases; each new connection replaces the server's session when it
    // opens.
    FakeServer server;
    for (const Case& c : cases) {
        Config config = Config::with_defaults();
        config.message_limits.enabled = c.enabled;
        config.message_limits.max_decrypted_payload = c.limit;
        // Each harness is destroyed at the end of its iteration, before the next one connects.
        ClientHarness harness(config);
        ASSERT_TRUE(harness.connect(server.uri()));
        const Payload payload(5, Bytes(c.size, 0xAB));
        if (c.accepted) {
            harness.client->send(payload);
            auto received = server.payloads().pop();
            ASSERT_TRUE(received.has_value());
            EXPECT_EQ(*received, payload);
        } else {
            // The send is refused before anything goes out, so the server queue stays empty for
            // the next case.
            EXPECT_EQ(error_of<LogicError>([&] { harness.client->send(payload); }),
                      "Payload exceeds max_decrypted_payload limit.");
        }
    }
}

TEST(ClientSend, RefusedBeforeTheHandshakeAndAfterTheServerCloses) {
    FakeServer::Options options;
    options.hold_hello = true;
    FakeServer server(options);
    ClientHarness harness;
    // Without a wait argument, connect returns before the handshake completes; this test depends
    // on that.
    harness.client->connect(server.uri());
    // Once the hello has reached the server, the client is waiting for the held ServerHello.
    ASSERT_TRUE(server.hellos().pop().has_value());
    EXPECT_EQ(error_of<LogicError>([&] { harness.client->send(payload_of(1, "x")); }),
              "Session not ready for sending data.");
    // release_hello waits until the reply is held back, then sends it.
    ASSERT_TRUE(server.release_hello());
    ASSERT_TRUE(harness.ready.pop().has_value());
    harness.client->send(payload_of(1, "x"));
    ASSERT_TRUE(server.payloads().pop().has_value());

    // A normal close started by the server still leaves the client unable to send.
    server.close(1000, "bye");
    ASSERT_TRUE(harness.disconnected.pop().has_value());
    EXPECT_EQ(error_of<LogicError>([&] { harness.client->send(payload_of(1, "x")); }),
              "Session not ready for sending data.");
}

TEST(ClientDisconnect, IsIdempotentAndHarmlessWhenNeverConnected) {
    FakeServer server;
    ClientHarness harness;
    // Before any connection, disconnect has nothing to end.
    harness.client->disconnect();
    ASSERT_TRUE(harness.connect(server.uri()));
    harness.client->disconnect();
    // Repeated disconnects after the first one change nothing; the server records a single close.
    harness.client->disconnect();
    auto code = server.closes().pop();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1001);
    EXPECT_EQ(error_of<LogicError>([&] { harness.client->send(payload_of(1, "x")); }),
              "Session not ready for sending data.");
}

TEST(ClientDisconnect, NeverWaitsOnAPeerThatStalledTheOpening) {
    // Accepts TCP connections and then says nothing at all.
    asio::io_context io;
    // The acceptor listens but never accepts or reads, so the TCP connection opens while the
    // WebSocket opening never completes.
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    FakeServer::Options held;
    held.hold_hello = true;
    FakeServer holding(held);
    const std::string uris[] = {"ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), holding.uri()};
    for (const std::string& uri : uris) {
        ClientHarness harness;
        harness.client->connect(uri);
        if (uri == holding.uri()) {
            ASSERT_TRUE(holding.hellos().pop().has_value());  // stuck in our own handshake
        }
        // disconnect must return within kWait both while stalled at the WebSocket opening and
        // while waiting for the held ServerHello.
        bounded::finishes_within("disconnect() from " + uri, [&harness] { harness.client->disconnect(); },
                                 test::kWait);
        EXPECT_EQ(harness.ready.size(), 0u) << uri;
    }
}

TEST(ClientDisconnect, DestroyingAConnectedClientFailsPendingRequests) {
    FakeServer server;
    auto harness = std::make_unique<ClientHarness>();
    ASSERT_TRUE(harness->connect(server.uri()));
    std::future<Payload> unanswered = harness->client->async_request(payload_of(9, "q"));
    ASSERT_TRUE(server.payloads().pop().has_value());
    // Destroying the harness releases the last owner of the client while the request is still
    // unanswered.
    harness.reset();
    ASSERT_EQ(unanswered.wait_for(test::kWait), std::future_status::ready);
    EXPECT_EQ(error_of<RuntimeError>([&] { unanswered.get(); }), "Client disconnected");
    auto code = server.closes().pop();
    ASSERT_TRUE(code.has_value());
    // Destruction closes with 1001, just like disconnect.
    EXPECT_EQ(*code, 1001);
}

TEST(ClientReconnect, SecondConnectStartsAFreshSession) {
    FakeServer server;
    ClientHarness harness;
    ASSERT_TRUE(harness.connect(server.uri()));
    auto first = harness.client->async_request(payload_of(3, "a"));
    auto sent = server.payloads().pop();
    ASSERT_TRUE(sent.has_value());
    PayloadReader first_reader(*sent);
    // The first parameter is the request id; the first request of a session gets 0.
    EXPECT_EQ(first_reader.read_param<uint32_t>(), 0u);

    // Connecting again while connected ends the first connection.
    ASSERT_TRUE(harness.connect(server.uri()));
    EXPECT_EQ(server.connections(), 2);
    // get_within waits for a bounded time, so a future that never completes fails the test instead
    // of hanging it.
    EXPECT_EQ(error_of<RuntimeError>([&] { bounded::get_within(first); }), "Client disconnected");

    // Fresh counters: request ids start over and the new session's first
    // packet is accepted by the server's fresh session.
    auto second = harness.client->async_request(payload_of(3, "b"));
    sent = server.payloads().pop();
    ASSERT_TRUE(sent.has_value());
    PayloadReader second_reader(*sent);
    // The id starts again at 0 in the new session.
    EXPECT_EQ(second_reader.read_param<uint32_t>(), 0u);
    // The request's own parameter follows the id.
    EXPECT_EQ(second_reader.read_param_bytes(), Bytes({'b'}));

    harness.client->disconnect();
    ASSERT_TRUE(harness.connect(server.uri()));
    // Reconnecting after an explicit disconnect opens a third connection.
    EXPECT_EQ(server.connections(), 3);
}

TEST(ClientIdentity, IsPresentedOnlyAtTheNextConnectionOpening) {
    FakeServer server;
    ClientHarness harness;
    ASSERT_TRUE(harness.connect(server.uri()));
    auto hello = server.hellos().pop();
    ASSERT_TRUE(hello.has_value());
    EXPECT_FALSE(hello->has_client_identity);

    const KeyPair identity = Crypto::generate_sign_keypair();
    // The identity is set between connections; the current connection's hello has already been
    // sent.
    harness.client->set_client_identity(identity);
    harness.client->disconnect();
    ASSERT_TRUE(harness.connect(server.uri()));
    hello = server.hellos().pop();
    ASSERT_TRUE(hello.has_value());
    EXPECT_TRUE(hello->has_client_identity);
    // The next hello carries the identity's public key.
    EXPECT_EQ(hello->identity_pk, identity.public_key);
}

TEST(ClientDestruction, LastOwnerReleasedInsideAHandler) {
    FakeServer server;
    test::Inbox<int> handled;
    // The client is owned only through *holder; the handler captures holder, so it can drop that
    // ownership from inside the handler.
    auto holder = std::make_shared<std::shared_ptr<net::WsClientWrapper>>(
        std::make_shared<net::WsClientWrapper>(test::trust_of(test::fake_server_key()), Config::with_defaults()));
    test::Inbox<int> ready;
    (*holder)->set_on_ready_callback([&ready] { ready.push(1); });
    (*holder)->set_default_payload_handler([holder, &handled](Payload) {
        holder->reset();  // the last owner lets go on the client's own thread
        handled.push(1);
    });
    (*holder)->connect(server.uri());
    // The payload is sent only once the handshake is done, so it reaches dispatch.
    ASSERT_TRUE(ready.pop().has_value());
    server.send_payload(payload_of(11, "bye"));
    // The handler finished after releasing the client.
    ASSERT_TRUE(handled.pop().has_value());
    // The detached I/O thread ends and releases the socket on its own.
    EXPECT_TRUE(server.closes().pop().has_value());
}

}  // namespace
}  // namespace Quorvane
