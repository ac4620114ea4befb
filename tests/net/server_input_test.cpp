// Hostile or broken input from a peer: the server logs it, keeps or closes
// that connection as its rules say, and goes on serving everyone else.
#include <gtest/gtest.h>

#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::Mailbox;
using nettest::SecurePeer;
using nettest::TestServer;

// Captures standard error for one scope; text() ends the capture.
class StderrCapture {
public:
    // Capture starts at construction, so only what is written to standard error while this object
    // lives is collected.
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        // Ends a capture that text() never collected, for example when an ASSERT returns early, so
        // standard error is not left captured for later tests.
        if (!taken_) ::testing::internal::GetCapturedStderr();
    }
    std::string text() {
        // Marks the capture as collected, so the destructor does not end it a second time.
        taken_ = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

// Op code served by both echo handlers below; the packet test's closing request uses it to show
// the connection still answers.
constexpr uint16_t ECHO_OP = 0x0100;

class ServerInput : public ::testing::Test {
protected:
    void SetUp() override {
        // One recorder serves both the authenticated and the anonymous default handler, so any
        // payload without a specific handler lands in received, whether it comes from the
        // bystander or from a misbehaving peer.
        auto record = [this](net::connection_hdl, Payload p) { received.put(std::move(p)); };
        ts.server->set_default_payload_handler(record);
        ts.server->set_anon_default_payload_handler(record);
        auto echo = [](net::connection_hdl, PayloadReader& reader) {
            // Reads the next parameter as raw bytes and returns them under ECHO_OP. For the
            // request the packet test sends, that parameter is the string "ok" that follows the
            // request id.
            return Payload(ECHO_OP, reader.read_param_bytes());
        };
        ts.server->register_request_handler(ECHO_OP, echo);
        ts.server->register_anon_request_handler(ECHO_OP, echo);
        // Handlers are registered before start, so the first message of any connection already
        // finds them.
        ts.start();
        bystander = std::make_unique<SecurePeer>(ts.port);
        // The bystander finishes its handshake before any test misbehaves, so
        // expect_bystander_served checks a connection that lived through the bad input.
        ASSERT_TRUE(bystander->handshake());
    }

    // The server still dispatches for an unrelated connection.
    void expect_bystander_served() {
        const Payload probe(0x0042, Bytes{1, 2, 3});
        ASSERT_TRUE(bystander->send(probe));
        std::optional<Payload> got;
        // Payloads the other peer got through are skipped until the probe itself turns up; an
        // empty take ends the loop and fails the check below.
        while ((got = received.take()) && *got != probe) {
            // payloads the misbehaving peer got through before
        }
        EXPECT_TRUE(got.has_value());
    }

    // Declared before ts, so it is destroyed after the server whose handlers write to it.
    Mailbox<Payload> received;
    TestServer ts;
    std::unique_ptr<SecurePeer> bystander;
};

// ---- broken handshakes ----

struct HelloCase {
    const char* name;
    // Builds the bytes sent as the hello from the peer's own session, so a case can start from a
    // real hello.
    std::function<Bytes(Session&)> hello;
    // Substring expected on standard error; cases ending in ": " fix only the prefix, not the
    // detail after it.
    const char* log;
};

// gtest prints a parameter through PrintTo, so failures name the case instead of dumping its
// bytes.
void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.name; }

Bytes valid_hello(Session& s) { return s.client_initiate_handshake().serialize(); }

const HelloCase HELLO_CASES[] = {
    {"Garbage", [](Session&) { return Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}; }, "Handshake failed: "},
    {"Empty", [](Session&) { return Bytes{}; }, "Handshake failed: "},
    {"Truncated",
     [](Session& s) {
         Bytes b = valid_hello(s);
         // Drops the last five bytes of a real hello; this assumes the serialized hello is longer
         // than five bytes.
         b.resize(b.size() - 5);
         return b;
     },
     "Handshake failed: "},
    {"ForgedIdentitySignature",
     [](Session& s) {
         // Setting an identity key makes the hello carry an identity signature for the next lines
         // to corrupt.
         s.set_client_identity_key(nettest::identity_keypair(1));
         ClientHello hello = s.client_initiate_handshake();
         // Flipping one bit of the signature leaves the hello well formed, so only signature
         // verification can reject it.
         hello.identity_sig.data[0] ^= 0x01;
         return hello.serialize();
     },
     "Handshake failed: Client identity signature verification failed.\n"},
    {"NoCommonVersion",
     [](Session&) {
         // A separate client session whose version list shares nothing with the server's, as the
         // expected log says.
         Session other(Role::CLIENT, nettest::server_trust(), {0x0200});
         return other.client_initiate_handshake().serialize();
     },
     "Handshake failed: Client and server have no supported protocol versions in common.\n"},
};

// Inherits SetUp, so every hello case runs with the echo handlers and a live bystander.
class ServerBadHello : public ServerInput, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(ServerBadHello, IsLoggedAndClosedWithHandshakeError) {
    SecurePeer peer(ts.port);
    // The peer is connected but has not handshaken, so its first binary frame is taken as the
    // hello.
    ASSERT_TRUE(peer.raw.ok());
    // Capture starts only now, so the log check sees nothing from the bystander's handshake in
    // SetUp.
    StderrCapture err;
    ASSERT_TRUE(peer.raw.send_binary(GetParam().hello(peer.session)));
    std::optional<nettest::CloseInfo> close = peer.raw.wait_close();
    ASSERT_TRUE(close.has_value());
    // 1008 is the WebSocket policy-violation close code.
    EXPECT_EQ(close->code, 1008);
    EXPECT_EQ(close->reason, "Handshake error");
    EXPECT_NE(err.text().find(GetParam().log), std::string::npos);
    expect_bystander_served();
}

INSTANTIATE_TEST_SUITE_P(Hellos, ServerBadHello, ::testing::ValuesIn(HELLO_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- broken packets on an established session ----

struct PacketCase {
    const char* name;
    // When true, the peer connects with an identity key and gets an authenticated session;
    // otherwise it gets an anonymous one.
    bool authenticated;
    std::function<void(SecurePeer&)> misbehave;
    const char* log;  // expected standard error text, empty for none
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

const PacketCase PACKET_CASES[] = {
    {"ForgedTag", false,
     [](SecurePeer& p) {
         Bytes packet = p.seal(Payload(1, {}));
         // Changing the last byte of the sealed packet makes it fail decryption, as the expected
         // anonymous-session log shows.
         packet.back() ^= 0x01;
         p.raw.send_binary(packet);
     },
     "Decryption failed for anonymous session: "},
    {"Replay", true,
     [](SecurePeer& p) {
         Bytes packet = p.seal(Payload(0x0042, Bytes{9}));
         p.raw.send_binary(packet);
         // The same sealed bytes are sent twice, so the second copy carries a counter the server
         // has already accepted; hence the counter-mismatch log.
         p.raw.send_binary(packet);
     },
     "Decryption failed for authenticated session: Counter mismatch. Possible replay attack.\n"},
    {"ShortPacket", false, [](SecurePeer& p) { p.raw.send_binary(Bytes{1, 2, 3}); },
     "Decryption failed for anonymous session: "},
    {"RequestIdNotFourBytes", false,
     [](SecurePeer& p) { p.send(PayloadBuilder(ECHO_OP).add_param(uint16_t{7}).build()); },
     "[SERVER] Message processing failed: Invalid payload data: parameter size mismatch for the requested "
     "type.\n"},
    {"TruncatedResponse", true, [](SecurePeer& p) { p.send(Payload(0xFFFF, Bytes{0x00, 0x04, 0x00})); },
     "[SERVER] Message processing failed: "},
    {"StreamDataWithoutId", false, [](SecurePeer& p) { p.send(Payload(0xFFFC, {})); },
     "[SERVER] Message processing failed: "},
    {"TextFrame", true, [](SecurePeer& p) { p.raw.send_text("hello?"); }, ""},
};

class ServerBadPacket : public ServerInput, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(ServerBadPacket, IsDroppedAndTheConnectionKeepsWorking) {
    std::optional<KeyPair> identity;
    if (GetParam().authenticated) identity = nettest::identity_keypair(2);
    SecurePeer peer(ts.port, std::move(identity));
    // The handshake comes before the capture, so only messages caused by the misbehaviour reach
    // the log check.
    ASSERT_TRUE(peer.handshake());

    StderrCapture err;
    GetParam().misbehave(peer);
    // A request answered afterwards shows the bad message was fully handled
    // (messages of a connection are processed in order).
    ASSERT_TRUE(peer.send(PayloadBuilder(ECHO_OP).add_param(uint32_t{5}).add_param(std::string("ok")).build()));
    std::optional<Payload> reply;
    // Frames with other op codes are skipped until a response arrives; an empty receive ends the
    // loop and fails the assertion below.
    while ((reply = peer.receive()) && reply->op_code != 0xFFFF) {
    }
    ASSERT_TRUE(reply.has_value());
    PayloadReader reader(*reply);
    // The response carries the request id first; 5 is the id the request above used.
    EXPECT_EQ(reader.read_param<uint32_t>(), 5u);
    // The id is followed by the handler's answer, serialized: ECHO_OP with the "ok" bytes the
    // request carried.
    EXPECT_EQ(Payload::deserialize(reader.read_param_bytes()), Payload(ECHO_OP, Bytes{'o', 'k'}));

    const std::string log = err.text();
    // An empty expected text means no line containing "failed" may appear, as for the text frame,
    // which the server drops without logging a failure.
    if (*GetParam().log == '\0') {
        EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find(GetParam().log), std::string::npos) << log;
    }
    // Each bad packet must also leave other connections served.
    expect_bystander_served();
}

INSTANTIATE_TEST_SUITE_P(Packets, ServerBadPacket, ::testing::ValuesIn(PACKET_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerInput, TextBeforeTheHelloIsIgnored) {
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.raw.ok());
    // A text frame is sent before the hello. The handshake that follows still succeeds, so that
    // frame was neither taken as the hello nor the cause of a close.
    ASSERT_TRUE(peer.raw.send_text("not a hello"));
    EXPECT_TRUE(peer.handshake());
}

TEST_F(ServerInput, ReplayedPacketIsNotDispatchedTwice) {
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    StderrCapture err;
    // Sealed once and sent twice, so the second copy repeats the same counter.
    const Bytes packet = peer.seal(Payload(0x0007, Bytes{1}));
    ASSERT_TRUE(peer.raw.send_binary(packet));
    ASSERT_TRUE(peer.raw.send_binary(packet));
    // Messages of a connection are processed in order, so by the time this one is dispatched the
    // replay has already been handled.
    ASSERT_TRUE(peer.send(Payload(0x0008, Bytes{2})));
    // The first dispatched payload must be the original packet.
    EXPECT_EQ(received.take()->op_code, 0x0007);
    EXPECT_EQ(received.take()->op_code, 0x0008);  // the replay never reached a handler
    // Ends the capture; the replay's failure log is not checked here, only that the replay was
    // never dispatched.
    err.text();
}

}  // namespace
}  // namespace Quorvane
