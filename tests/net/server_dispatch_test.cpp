// Which handler receives a peer's payload: request handler over op handler
// over default handler, each from the table of the session's kind, and the
// identity handler's say over authenticated sessions.
#include <gtest/gtest.h>

#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::Mailbox;
using nettest::SecurePeer;
using nettest::TestServer;

// Op code of each reply to a request; the reply carries the request's first parameter as its id,
// followed by the handler's serialized payload.
constexpr uint16_t RESPONSE = 0xFFFF;

// "<table>:<slot>:<op code>" for every handler call.
class ServerDispatch : public ::testing::Test {
protected:
    // Fills one of the server's two tables the same way, so only the recorded prefix tells them
    // apart: op 10 has both a request and an op handler, op 11 only an op handler, and other codes
    // fall to the default.
    void register_table(const std::string& table, bool anonymous) {
        // A factory, so each registered op handler records its own code.
        auto op = [this, table](uint16_t code) {
            return [this, table, code](net::connection_hdl, Payload) {
                calls.put(table + ":op:" + std::to_string(code));
            };
        };
        auto request = [this, table](net::connection_hdl, PayloadReader& reader) {
            calls.put(table + ":request");
            // The reader arrives already past the request id, so this reads "hi" and answers with
            // op 0x0AAA and those bytes.
            return Payload(0x0AAA, reader.read_param_bytes());
        };
        auto fallback = [this, table](net::connection_hdl, Payload p) {
            calls.put(table + ":default:" + std::to_string(p.op_code));
        };
        if (anonymous) {
            ts.server->register_anon_request_handler(10, request);
            ts.server->register_anon_op_handler(10, op(10));
            ts.server->register_anon_op_handler(11, op(11));
            ts.server->set_anon_default_payload_handler(fallback);
        } else {
            ts.server->register_request_handler(10, request);
            ts.server->register_op_handler(10, op(10));
            ts.server->register_op_handler(11, op(11));
            ts.server->set_default_payload_handler(fallback);
        }
    }

    // Everything handlers write to is declared before the server, so it
    // outlives the server thread.
    Mailbox<std::string> calls;
    // Receives the key each identity-handler call was offered.
    Mailbox<PublicKey> offered;
    // Receives an entry for every identity-handler call, whatever its verdict.
    Mailbox<bool> asked;
    TestServer ts;
};

struct KindCase {
    const char* name;
    bool authenticated;
    const char* table;
};

class ServerDispatchKinds : public ServerDispatch, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ServerDispatchKinds, RequestBeatsOpHandlerWhichBeatsDefault) {
    register_table("auth", false);
    register_table("anon", true);
    ts.start();
    std::optional<KeyPair> identity;
    // Only the authenticated case gives the peer an identity; without one the session is anonymous
    // and uses the anon table.
    if (GetParam().authenticated) identity = nettest::identity_keypair(1);
    SecurePeer peer(ts.port, std::move(identity));
    ASSERT_TRUE(peer.handshake());
    const std::string table = GetParam().table;

    // Op 10 has a request handler and an op handler: the request handler
    // answers under the request's id.
    ASSERT_TRUE(peer.send(PayloadBuilder(10).add_param(uint32_t{42}).add_param(std::string("hi")).build()));
    std::optional<Payload> reply = peer.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->op_code, RESPONSE);
    PayloadReader reader(*reply);
    EXPECT_EQ(reader.read_param<uint32_t>(), 42u);
    EXPECT_EQ(Payload::deserialize(reader.read_param_bytes()), Payload(0x0AAA, Bytes{'h', 'i'}));
    EXPECT_EQ(calls.take(), table + ":request");

    ASSERT_TRUE(peer.send(Payload(11, {})));
    EXPECT_EQ(calls.take(), table + ":op:11");
    ASSERT_TRUE(peer.send(Payload(12, {})));
    EXPECT_EQ(calls.take(), table + ":default:12");
    // As the other checks in these tests use it, size() counts entries taken too, so 3 means the
    // three handler calls above were the only ones.
    EXPECT_EQ(calls.size(), 3u);  // nothing from the other kind's table
}

INSTANTIATE_TEST_SUITE_P(Sessions, ServerDispatchKinds,
                         ::testing::Values(KindCase{"Authenticated", true, "auth"},
                                           KindCase{"Anonymous", false, "anon"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Op 12 has no anonymous handler, and the authenticated default is not used for an anonymous
// session.
TEST_F(ServerDispatch, PayloadWithoutAnyHandlerIsDroppedSilently) {
    ts.server->register_anon_op_handler(11, [this](net::connection_hdl, Payload) { calls.put("op:11"); });
    ts.server->set_default_payload_handler([this](net::connection_hdl, Payload) { calls.put("auth default"); });
    ts.start();
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(peer.send(Payload(12, {})));
    // Taking "op:11" after sending 12 first shows that 12 was already processed and dropped.
    ASSERT_TRUE(peer.send(Payload(11, {})));
    EXPECT_EQ(calls.take(), "op:11");
    // Empty captured output shows that the drop writes nothing to standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ServerDispatch, OnPayloadCallbackReplacesTheDefaultHandler) {
    ts.server->set_default_payload_handler([this](net::connection_hdl, Payload) { calls.put("first"); });
    ts.server->set_on_payload_callback([this](net::connection_hdl, Payload) { calls.put("second"); });
    ts.start();
    // An identity is needed because both handlers here belong to the authenticated table.
    SecurePeer peer(ts.port, nettest::identity_keypair(1));
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.send(Payload(5, {})));
    EXPECT_EQ(calls.take(), "second");
}

TEST_F(ServerDispatch, HandlersRegisteredWhileRunningTakeEffect) {
    ts.start();
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    // Registered from a handler on the server thread, used by the next message.
    ts.server->register_anon_op_handler(1, [this](net::connection_hdl, Payload) {
        ts.server->register_anon_op_handler(2, [this](net::connection_hdl, Payload) { calls.put("late"); });
        calls.put("registrar");
    });
    ASSERT_TRUE(peer.send(Payload(1, {})));
    // Taking "registrar" first ensures op 2 is registered before its payload is sent.
    EXPECT_EQ(calls.take(), "registrar");
    ASSERT_TRUE(peer.send(Payload(2, {})));
    EXPECT_EQ(calls.take(), "late");
}

struct IdentityCase {
    const char* name;
    bool accept;
};

class ServerIdentityHandler : public ServerDispatch, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(ServerIdentityHandler, DecidesWhetherAnIdentifiedClientGetsASession) {
    const bool accept = GetParam().accept;
    ts.server->set_client_identity_handler([this, accept](net::connection_hdl, PublicKey key) {
        offered.put(key);
        return accept;
    });
    ts.server->set_default_payload_handler([this](net::connection_hdl, Payload) { calls.put("auth"); });
    ts.start();

    KeyPair identity = nettest::identity_keypair(3);
    const PublicKey expected = identity.public_key;
    SecurePeer peer(ts.port, std::move(identity));
    // The ServerHello arrives either way.
    ASSERT_TRUE(peer.handshake());
    EXPECT_EQ(offered.take(), expected);
    if (accept) {
        ASSERT_TRUE(peer.send(Payload(1, {})));
        EXPECT_EQ(calls.take(), "auth");
        // A valid future shows that the accepted identity is reachable by key.
        EXPECT_EQ(ts.server->async_request_to_identity(expected, Payload(1, {})).valid(), true);
    } else {
        std::optional<nettest::CloseInfo> close = peer.raw.wait_close();
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->code, 1008);
        EXPECT_EQ(close->reason, "Identity rejected");
        // A rejected identity gets no session, so sending to its key throws.
        EXPECT_THROW(ts.server->send_to_identity(expected, Payload(1, {})), LogicError);
    }
}

INSTANTIATE_TEST_SUITE_P(Verdicts, ServerIdentityHandler,
                         ::testing::Values(IdentityCase{"Accepted", true}, IdentityCase{"Rejected", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerDispatch, IdentityHandlerIsNotAskedAboutAnonymousClients) {
    ts.server->set_client_identity_handler([this](net::connection_hdl, PublicKey) {
        asked.put(true);
        return false;
    });
    ts.server->set_anon_default_payload_handler([this](net::connection_hdl, Payload) { calls.put("anon"); });
    ts.start();
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.send(Payload(1, {})));
    EXPECT_EQ(calls.take(), "anon");
    // Zero calls, checked after the anonymous payload was already handled, so the handshake is
    // long over.
    EXPECT_EQ(asked.size(), 0u);
}

}  // namespace
}  // namespace Quorvane
