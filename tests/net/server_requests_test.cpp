// The server's own requests (ids, completion, timeouts through the sweep,
// failures on disconnect and stop) and sending by connection or identity.
#include <gtest/gtest.h>

#include "common/bounded_wait.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using bounded::failure_of;
using nettest::Mailbox;
using nettest::SecurePeer;
using nettest::TestServer;

// Op code of a response frame. Its parameters are the request id followed by the serialized
// answer, as answer() builds them.
constexpr uint16_t RESPONSE = 0xFFFF;

// Reads the server's next request on `peer` and returns its id; the
// application parameters must equal `expected`.
std::optional<uint32_t> read_request(SecurePeer& peer, const Payload& expected) {
    std::optional<Payload> request = peer.receive();
    // No frame, or a frame with another op code, yields nullopt, which the callers' checks then
    // reject.
    if (!request || request->op_code != expected.op_code) return std::nullopt;
    PayloadReader reader(*request);
    // The server puts a four-byte request id ahead of the application's parameters.
    const uint32_t id = reader.read_param<uint32_t>();
    // Everything after the id must match the expected parameters byte for byte. For question
    // 0x0301 with {0x00,0x01,0x07}, the frame holds the id and then exactly those three bytes.
    if (Bytes(request->parameters.begin() + static_cast<std::ptrdiff_t>(reader.cursor()),
              request->parameters.end()) != expected.parameters) {
        return std::nullopt;
    }
    return id;
}

bool answer(SecurePeer& peer, uint32_t id, const Payload& response) {
    // The server matches this to its pending request by the id and by the connection the response
    // arrives on.
    return peer.send(PayloadBuilder(RESPONSE).add_param(id).add_param(response.serialize()).build());
}

class ServerRequests : public ::testing::Test {
protected:
    // Callbacks are set in the constructor, before any test calls ts.start(), so no connection is
    // opened unseen.
    explicit ServerRequests(Config config = Config::with_defaults()) : ts(std::move(config)) {
        // Fires for every accepted WebSocket connection, handshaken or not, so connect() and
        // settle() can wait on it.
        ts.server->set_on_open_callback([this](net::connection_hdl hdl) { opened.put(hdl); });
        ts.server->set_on_close_callback([this](net::connection_hdl hdl) {
            // Runs before clean-up, so the identity is still readable.
            // Anonymous connections are not recorded.
            try {
                closed_identities.put(ts.server->get_client_identity(hdl));
            } catch (const LogicError&) {
            }
        });
    }

    // Connects a peer (with an identity if given) and returns its handle.
    std::pair<std::unique_ptr<SecurePeer>, net::connection_hdl> connect(std::optional<KeyPair> identity = {}) {
        auto peer = std::make_unique<SecurePeer>(ts.port, std::move(identity));
        // The handle is taken before the handshake, because the open callback runs when the
        // WebSocket opens, not when the session is ready.
        std::optional<net::connection_hdl> hdl = opened.take();
        EXPECT_TRUE(hdl.has_value());
        EXPECT_TRUE(peer->handshake());
        // On failure an empty handle is returned, so the test carries on to its own failure.
        return {std::move(peer), hdl.value_or(net::connection_hdl())};
    }

    // Returns once the server thread has finished everything it was doing
    // (such as the clean-up after a close callback): it has since admitted
    // a new connection.
    void settle() {
        // The probe stays open until settle returns and closes when it goes out of scope.
        nettest::RawPeer probe(ts.port);
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(opened.take().has_value());
    }

    // Everything handlers write to is declared before the server, so it
    // outlives the server thread.
    Mailbox<net::connection_hdl> opened;
    // Identities seen by the close callback, in the order the connections closed.
    Mailbox<PublicKey> closed_identities;
    // Op codes seen by the anonymous default handler in the tests that install one.
    Mailbox<uint16_t> seen;
    TestServer ts;
};

TEST_F(ServerRequests, IdsStartAtZeroAndAreSharedByAllConnections) {
    ts.start();
    auto [a, a_hdl] = connect();
    // b authenticates, so the shared counter is checked across an anonymous and an authenticated
    // session.
    auto [b, b_hdl] = connect(nettest::identity_keypair(1));

    // A connection without a session consumes no id.
    EXPECT_THROW(ts.server->async_request(net::connection_hdl(), Payload(1, {})), LogicError);

    const Payload question(0x0301, Bytes{0x00, 0x01, 0x07});
    // a's request takes id 0 and b's takes id 1, as the checks below show: there is one counter
    // for the whole server, not one per connection.
    std::future<Payload> first = ts.server->async_request(a_hdl, question);
    std::future<Payload> second = ts.server->async_request(b_hdl, question);
    EXPECT_EQ(read_request(*a, question), 0u);
    EXPECT_EQ(read_request(*b, question), 1u);

    // Each response completes only its own connection's request.
    ASSERT_TRUE(answer(*b, 1, Payload(0x0302, Bytes{0xB})));
    ASSERT_TRUE(answer(*a, 0, Payload(0x0302, Bytes{0xA})));
    // A bounded wait, so a lost response fails the test instead of hanging it.
    ASSERT_EQ(first.wait_for(nettest::WAIT), std::future_status::ready);
    ASSERT_EQ(second.wait_for(nettest::WAIT), std::future_status::ready);
    EXPECT_EQ(first.get(), Payload(0x0302, Bytes{0xA}));
    EXPECT_EQ(second.get(), Payload(0x0302, Bytes{0xB}));
}

TEST_F(ServerRequests, RequestWithoutSessionThrows) {
    ts.start();
    // Open but without a handshake, so the server holds a connection that has no session.
    nettest::RawPeer raw(ts.port);  // open, but no handshake
    std::optional<net::connection_hdl> hdl = opened.take();
    ASSERT_TRUE(hdl.has_value());
    try {
        // Must throw before anything is sent.
        ts.server->async_request(*hdl, Payload(1, {}));
        FAIL() << "no exception";
    } catch (const LogicError& e) {
        EXPECT_STREQ(e.what(), "Session not ready for sending requests.");
    }
}

TEST_F(ServerRequests, UnknownResponsesAreReportedAndLeavePendingRequestsAlone) {
    // Records the op codes of payloads that have no specific handler; used as a marker below.
    ts.server->set_anon_default_payload_handler([this](net::connection_hdl, Payload p) { seen.put(p.op_code); });
    ts.start();
    auto [a, a_hdl] = connect();
    auto [b, b_hdl] = connect();
    std::future<Payload> pending = ts.server->async_request(a_hdl, Payload(1, {}));
    ASSERT_EQ(read_request(*a, Payload(1, {})), 0u);

    ::testing::internal::CaptureStderr();
    // Id 77 was never issued, so the server logs it as unknown and leaves the pending request
    // open.
    ASSERT_TRUE(answer(*a, 77, Payload(2, {})));
    // Id 0 exists but belongs to a's connection; arriving on b, it is reported as coming from an
    // unknown connection and is not matched.
    ASSERT_TRUE(answer(*b, 0, Payload(2, {})));  // b never had a request
    // Each connection's messages are handled in order: once these arrive,
    // the responses before them have been handled too.
    ASSERT_TRUE(answer(*a, 0, Payload(3, {})));
    // Marker for b: once the default handler has seen 0x55, b's earlier stray response has been
    // handled and logged.
    ASSERT_TRUE(b->send(Payload(0x55, {})));
    // The real answer for id 0 on a completes the request with Payload(3).
    ASSERT_EQ(pending.wait_for(nettest::WAIT), std::future_status::ready);
    ASSERT_EQ(seen.take(), uint16_t{0x55});
    // The capture is read only after both markers, so both log lines are already written.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[SERVER] Received response for unknown request ID: 77\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[SERVER] Received response for unknown connection\n"), std::string::npos) << log;
    EXPECT_EQ(pending.get(), Payload(3, {}));
}

TEST_F(ServerRequests, PendingRequestFailsWhenTheClientDisconnects) {
    ts.start();
    auto [peer, hdl] = connect();
    std::future<Payload> pending = ts.server->async_request(hdl, Payload(1, {}));
    ASSERT_TRUE(read_request(*peer, Payload(1, {})).has_value());
    // Aborting drops the TCP connection without a WebSocket close.
    peer->raw.abort();
    // failure_of waits for the future to fail, so the disconnect has been processed before the
    // next line runs.
    EXPECT_EQ(failure_of<RuntimeError>(pending), "Client disconnected");
    // The connection's session is gone, so sending to its handle throws.
    EXPECT_THROW(ts.server->send(hdl, Payload(1, {})), LogicError);
}

TEST_F(ServerRequests, StopFailsPendingRequestsAndClosesEveryConnection) {
    ts.start();
    auto [peer, hdl] = connect();
    // Accepted but still before its handshake, to show that stop closes such connections too.
    nettest::RawPeer shaking(ts.port);  // still in its handshake
    ASSERT_TRUE(opened.take().has_value());
    std::future<Payload> pending = ts.server->async_request(hdl, Payload(1, {}));
    ASSERT_TRUE(read_request(*peer, Payload(1, {})).has_value());

    ts.server->stop();
    // Stop fails the pending request with its own reason, not the disconnect reason.
    EXPECT_EQ(failure_of<RuntimeError>(pending), "Server is stopping");
    for (nettest::RawPeer* raw : {&peer->raw, &shaking}) {
        std::optional<nettest::CloseInfo> close = raw->wait_close();
        ASSERT_TRUE(close.has_value());
        // 1001 is the WebSocket going-away close code.
        EXPECT_EQ(close->code, 1001);
        EXPECT_EQ(close->reason, "Server shutdown");
    }
    // A second stop does nothing and does not throw.
    EXPECT_NO_THROW(ts.server->stop());
}

TEST_F(ServerRequests, SyncRequestGivesUpAfterItsTimeLimit) {
    ts.start();
    auto [peer, hdl] = connect();
    try {
        // The peer never answers, so the call ends with TimeoutError once its 50 ms limit passes.
        ts.server->sync_request(hdl, Payload(1, {}), 50);
        FAIL() << "no exception";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "Request timed out");
    }
}

TEST_F(ServerRequests, SyncRequestReturnsTheResponse) {
    ts.start();
    auto [peer, hdl] = connect();
    // sync_request blocks the calling thread, so the peer reads and answers the request on another
    // thread.
    std::thread responder([&peer = *peer] {
        std::optional<uint32_t> id = read_request(peer, Payload(4, Bytes{1}));
        if (id) answer(peer, *id, Payload(5, Bytes{2}));
    });
    Payload reply;
    // The 10000 ms limit leaves ample time for the responder thread to reply.
    EXPECT_NO_THROW(reply = ts.server->sync_request(hdl, Payload(4, Bytes{1}), 10000));
    responder.join();
    EXPECT_EQ(reply, Payload(5, Bytes{2}));
}

class ServerRequestSweep : public ServerRequests {
protected:
    static Config fast_sweep() {
        Config config = Config::with_defaults();
        // A sweep every 20 ms notices the 50 ms deadlines below soon after they pass.
        config.timeouts.check_interval_ms = 20;
        return config;
    }
    ServerRequestSweep() : ServerRequests(fast_sweep()) {}
};

TEST_F(ServerRequestSweep, OverdueRequestIsFailedByTheSweep) {
    ts.start();
    auto [peer, hdl] = connect();
    // Both requests get 50 ms; only the second is answered.
    std::future<Payload> overdue = ts.server->async_request(hdl, Payload(1, {}), 50);
    std::future<Payload> answered = ts.server->async_request(hdl, Payload(2, {}), 50);
    ASSERT_EQ(read_request(*peer, Payload(1, {})), 0u);
    ASSERT_EQ(read_request(*peer, Payload(2, {})), 1u);
    // Answering id 1 must complete only the second request, and the answer has to arrive before
    // that request's deadline.
    ASSERT_TRUE(answer(*peer, 1, Payload(3, {})));
    // Nobody answers id 0, so the sweep fails it with TimeoutError.
    EXPECT_EQ(failure_of<TimeoutError>(overdue), "Request timed out");
    ASSERT_EQ(answered.wait_for(nettest::WAIT), std::future_status::ready);
    EXPECT_EQ(answered.get(), Payload(3, {}));
}

// ---- identities ----

TEST_F(ServerRequests, IdentityIsReadableForAuthenticatedSessionsOnly) {
    ts.start();
    KeyPair identity = nettest::identity_keypair(4);
    // The public key is copied before the key pair is moved into connect.
    const PublicKey key = identity.public_key;
    auto [auth, auth_hdl] = connect(std::move(identity));
    auto [anon, anon_hdl] = connect();

    // Returns the public key that the authenticated session proved.
    EXPECT_EQ(ts.server->get_client_identity(auth_hdl), key);
    try {
        ts.server->get_client_identity(anon_hdl);
        FAIL() << "no exception";
    } catch (const LogicError& e) {
        // An anonymous session has no identity, so the lookup fails with this message.
        EXPECT_STREQ(e.what(), "Session not found for this connection.");
    }
    // send reaches both kinds; send_anonymous only anonymous sessions.
    EXPECT_NO_THROW(ts.server->send(anon_hdl, Payload(6, {})));
    EXPECT_NO_THROW(ts.server->send_anonymous(anon_hdl, Payload(7, {})));
    try {
        // send_anonymous refuses an authenticated session.
        ts.server->send_anonymous(auth_hdl, Payload(1, {}));
        FAIL() << "no exception";
    } catch (const LogicError& e) {
        EXPECT_STREQ(e.what(), "Anonymous session not ready for sending data.");
    }
    // Frames on one connection arrive in the order they were sent.
    EXPECT_EQ(anon->receive(), Payload(6, {}));
    EXPECT_EQ(anon->receive(), Payload(7, {}));

    // The abort triggers the close callback, which records the identity.
    auth->raw.abort();
    EXPECT_EQ(closed_identities.take(), key);  // the close callback still saw it
}

TEST_F(ServerRequests, IdentityRoutesToTheNewestConnectionUntilThatOneCloses) {
    ts.start();
    KeyPair identity = nettest::identity_keypair(5);
    const PublicKey key = identity.public_key;
    // The same key pair is copied into both connects, so both sessions share one identity.
    auto [older, older_hdl] = connect(identity);
    auto [newer, newer_hdl] = connect(identity);

    // With two connections on one identity, the send goes to the one that handshook last.
    ts.server->send_to_identity(key, Payload(1, Bytes{1}));
    EXPECT_EQ(newer->receive(), Payload(1, Bytes{1}));

    // The older connection's close leaves the newer one's route in place.
    older->raw.abort();
    // Waits for the close callback; settle then waits for the clean-up that follows it.
    ASSERT_TRUE(closed_identities.take().has_value());
    settle();
    ts.server->send_to_identity(key, Payload(1, Bytes{2}));
    EXPECT_EQ(newer->receive(), Payload(1, Bytes{2}));
    // Requests by identity follow the same route as sends.
    std::future<Payload> request = ts.server->async_request_to_identity(key, Payload(2, {}));
    std::optional<uint32_t> id = read_request(*newer, Payload(2, {}));
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(answer(*newer, *id, Payload(3, {})));
    ASSERT_EQ(request.wait_for(nettest::WAIT), std::future_status::ready);
    EXPECT_EQ(request.get(), Payload(3, {}));

    // Closing the connection the route names removes it.
    newer->raw.abort();
    // The clean-up after this callback removes the route, and settle waits for that clean-up.
    ASSERT_TRUE(closed_identities.take().has_value());
    settle();
    try {
        // No connection holds the identity now, so the lookup fails before anything is sent.
        ts.server->send_to_identity(key, Payload(1, {}));
        FAIL() << "no exception";
    } catch (const LogicError& e) {
        EXPECT_STREQ(e.what(), "Identity is not connected.");
    }
    // A request by identity fails the same way: LogicError is thrown at the call, not delivered
    // through a failed future.
    EXPECT_THROW(ts.server->async_request_to_identity(key, Payload(1, {})), LogicError);
}

TEST_F(ServerRequests, SyncRequestToIdentityReturnsTheResponse) {
    ts.start();
    KeyPair identity = nettest::identity_keypair(6);
    const PublicKey key = identity.public_key;
    auto [peer, hdl] = connect(std::move(identity));
    // sync_request_to_identity blocks, so the answer comes from a separate thread that reads the
    // request.
    std::thread responder([&peer = *peer] {
        std::optional<uint32_t> id = read_request(peer, Payload(8, {}));
        if (id) answer(peer, *id, Payload(9, {}));
    });
    Payload reply;
    // Called without a time limit, so the call's default limit applies.
    EXPECT_NO_THROW(reply = ts.server->sync_request_to_identity(key, Payload(8, {})));
    responder.join();
    EXPECT_EQ(reply, Payload(9, {}));
}

}  // namespace
}  // namespace Quorvane
