// A man in the middle between a real client and a real server over
// loopback, rewriting the handshake hellos. Under V1_1 it can swap the
// client's identity, strip it or remove the newest version without either
// endpoint noticing (pinned here as the known weakness); under V1_2 each of
// these fails the handshake. Peers that do not both list V1_2 fall back to
// V1_1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/handshake_transcript.hpp"
#include "end_to_end_fixture.hpp"
#include "hello_relay.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::Mailbox;
using test::HelloRelay;

const std::vector<uint16_t> ONLY_V1_2 = {V1_2};
const std::vector<uint16_t> V1_2_AND_OLDER = {V1_2, V1_1, V1_0};
constexpr uint16_t kRoutedOp = 0x0B01;

Config with_versions(std::vector<uint16_t> versions) {
    Config config = Config::with_defaults();
    config.supported_versions = std::move(versions);
    return config;
}

enum class Attack { SwapIdentity, StripIdentity, DropNewestVersion };

// The relay's rewrite of the ClientHello. The attacker knows the server's
// public key and holds an identity key of its own.
KeyPair attacker_key() { return nettest::identity_keypair(2); }

HelloRelay::Rewrite rewrite_for(Attack attack) {
    return [attack, attacker = attacker_key()](const Bytes& bytes) {
        ClientHello hello = ClientHello::deserialize(bytes);
        switch (attack) {
            case Attack::SwapIdentity:
                hello.bound_identity_sig.data.clear();
                transcript::attach_identity(hello, attacker, nettest::server_keypair().public_key);
                break;
            case Attack::StripIdentity:
                hello.has_client_identity = false;
                break;
            case Attack::DropNewestVersion:
                hello.supported_versions.erase(hello.supported_versions.begin());
                break;
        }
        return hello.serialize();
    };
}

enum class Outcome { Ready, ClientRefuses, ServerRefuses };
enum class Seen { Nobody, Victim, Attacker };

// One server, one relay and one victim client holding an identity, all on
// loopback. Declared in the order that lets each outlive what refers to it.
struct Relayed {
    KeyPair victim_key = nettest::identity_keypair(1);
    Mailbox<PublicKey> identities;  // what the server's identity handler saw
    Mailbox<Payload> delivered;     // what reached the victim
    Mailbox<bool> handshakes;       // per connection: ready (true) or ended (false)
    EndToEnd e;
    std::optional<HelloRelay> relay;
    std::optional<TestClient> victim;
    bool started = false;

    Relayed(Config server_config, Config client_config, HelloRelay::Rewrite client_hello,
          HelloRelay::Rewrite server_hello = {})
        : e(std::move(server_config)) {
        e.server()->set_client_identity_handler([this](net::connection_hdl, PublicKey key) {
            identities.put(std::move(key));
            return true;
        });
        started = e.start();
        relay.emplace(e.ts.port, std::move(client_hello), std::move(server_hello));
        victim.emplace(victim_key, std::move(client_config));
        victim->client->set_default_payload_handler([this](Payload p) { delivered.put(std::move(p)); });
        victim->client->set_on_ready_callback([this] { handshakes.put(true); });
        victim->client->set_on_disconnect_callback([this] { handshakes.put(false); });
    }

    // Connects through the relay: true once ready, false once the connection
    // ended without getting there.
    bool connect() {
        victim->client->connect(relay->uri());
        return handshakes.take().value_or(false);
    }

    Seen seen(const std::optional<PublicKey>& key) const {
        if (!key) return Seen::Nobody;
        if (*key == victim_key.public_key) return Seen::Victim;
        if (*key == attacker_key().public_key) return Seen::Attacker;
        ADD_FAILURE() << "an identity nobody holds";
        return Seen::Nobody;
    }
};

TEST(HandshakeTamperTest, RelayAttacksSucceedUnderV1_1AndFailUnderV1_2) {
    struct Case {
        const char* name;
        std::vector<uint16_t> versions;  // on both sides
        Attack attack;
        Outcome outcome;
        // When the victim got ready: the version chosen, how the server filed
        // the victim's connection, and whose identity it bound to it.
        uint16_t version = 0;
        Seen identity = Seen::Nobody;
    };
    const Case cases[] = {
        {"V1_1, identity swapped", SUPPORTED_VERSIONS, Attack::SwapIdentity, Outcome::Ready, V1_1, Seen::Attacker},
        {"V1_1, identity stripped", SUPPORTED_VERSIONS, Attack::StripIdentity, Outcome::Ready, V1_1, Seen::Nobody},
        {"V1_1, newest version removed", SUPPORTED_VERSIONS, Attack::DropNewestVersion, Outcome::Ready, V1_0,
         Seen::Victim},
        {"only V1_2, identity swapped", ONLY_V1_2, Attack::SwapIdentity, Outcome::ClientRefuses},
        {"only V1_2, identity stripped", ONLY_V1_2, Attack::StripIdentity, Outcome::ClientRefuses},
        {"only V1_2, V1_2 removed", ONLY_V1_2, Attack::DropNewestVersion, Outcome::ServerRefuses},
        {"V1_2 and older, identity swapped", V1_2_AND_OLDER, Attack::SwapIdentity, Outcome::ClientRefuses},
        {"V1_2 and older, identity stripped", V1_2_AND_OLDER, Attack::StripIdentity, Outcome::ClientRefuses},
        // The documented limit: beside older versions, V1_2 can be stripped.
        {"V1_2 and older, V1_2 removed", V1_2_AND_OLDER, Attack::DropNewestVersion, Outcome::Ready, V1_1,
         Seen::Victim},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relayed s(with_versions(c.versions), with_versions(c.versions), rewrite_for(c.attack));
        ASSERT_TRUE(s.started);
        const bool ready = s.connect();
        ASSERT_EQ(ready, c.outcome == Outcome::Ready);
        if (c.outcome == Outcome::ServerRefuses) {
            EXPECT_EQ(s.victim->client->get_close_code(), 1008);
            EXPECT_EQ(s.victim->client->get_close_reason(), "Handshake error");
            EXPECT_EQ(s.identities.size(), 0u);
            continue;
        }
        const std::optional<ServerHello> reply = s.relay->server_hellos().pop();
        ASSERT_TRUE(reply);
        if (c.outcome == Outcome::ClientRefuses) {
            EXPECT_EQ(reply->selected_version, V1_2);
            continue;
        }
        EXPECT_EQ(reply->selected_version, c.version);
        // The victim's traffic is filed under whatever identity the server bound.
        s.victim->client->send(Payload(e2e::kHelloOp, {}));
        EXPECT_TRUE(c.identity == Seen::Nobody ? s.e.anonymous.take().has_value()
                                               : s.e.authenticated.take().has_value());
        EXPECT_EQ(s.seen(s.identities.take(std::chrono::milliseconds(c.identity == Seen::Nobody ? 0 : 10000))),
                  c.identity);
        if (c.identity == Seen::Attacker) {
            // What the server sends the attacker's identity goes to the victim.
            s.e.server()->send_to_identity(attacker_key().public_key, e2e::text_payload(kRoutedOp, "for the attacker"));
            const std::optional<Payload> got = s.delivered.take();
            ASSERT_TRUE(got);
            EXPECT_EQ(e2e::first_text(*got), "for the attacker");
        }
    }
}

// A ServerHello recorded from one connection and played back on the next:
// under V1_1 the client takes it and reports ready with keys the server does
// not hold; under V1_2 the client refuses it.
TEST(HandshakeTamperTest, ReplayedServerHelloIsRefusedOnlyUnderV1_2) {
    for (const auto& versions : {SUPPORTED_VERSIONS, ONLY_V1_2}) {
        SCOPED_TRACE(versions == ONLY_V1_2 ? "V1_2" : "V1_1");
        std::optional<Bytes> recorded;  // used on the relay's thread only
        auto replay = [&recorded](const Bytes& reply) {
            if (!recorded) recorded = reply;
            return *recorded;
        };
        Relayed s(with_versions(versions), with_versions(versions), {}, replay);
        ASSERT_TRUE(s.started);
        ASSERT_TRUE(s.connect());
        s.victim->client->disconnect();
        EXPECT_EQ(s.connect(), versions != ONLY_V1_2);
    }
}

// Peers that do not both list V1_2 settle on V1_1, identity and all; a side
// that lists only V1_2 refuses them. The V1_2 server here reads its versions
// from a YAML file.
TEST(HandshakeTamperTest, VersionFallbackBetweenOldAndNewPeers) {
    char path[] = "/tmp/quorvane-versions-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream(path) << "supported_versions: [0x0102, 0x0101, 0x0100]\n";
    }
    const Config yaml_v1_2 = Config::from_yaml(path);
    std::remove(path);
    ASSERT_EQ(yaml_v1_2.supported_versions, V1_2_AND_OLDER);

    struct Case {
        const char* name;
        Config server;
        std::vector<uint16_t> client;
        Outcome outcome;
        uint16_t version;
    };
    const Case cases[] = {
        {"V1_2 client, V1_1-only server", with_versions({V1_1}), {V1_2, V1_1}, Outcome::Ready, V1_1},
        {"default client, V1_2 server", yaml_v1_2, SUPPORTED_VERSIONS, Outcome::Ready, V1_1},
        {"V1_2 client, V1_2 server", yaml_v1_2, V1_2_AND_OLDER, Outcome::Ready, V1_2},
        {"V1_2-only client, default server", Config::with_defaults(), ONLY_V1_2, Outcome::ServerRefuses, 0},
        {"default client, V1_2-only server", with_versions(ONLY_V1_2), SUPPORTED_VERSIONS, Outcome::ServerRefuses, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relayed s(c.server, with_versions(c.client), {});
        ASSERT_TRUE(s.started);
        ASSERT_EQ(s.connect(), c.outcome == Outcome::Ready);
        if (c.outcome == Outcome::ServerRefuses) {
            EXPECT_EQ(s.victim->client->get_close_code(), 1008);
            EXPECT_EQ(s.victim->client->get_close_reason(), "Handshake error");
            continue;
        }
        const std::optional<ServerHello> reply = s.relay->server_hellos().pop();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->selected_version, c.version);
        s.victim->client->send(Payload(e2e::kHelloOp, {}));
        EXPECT_TRUE(s.e.authenticated.take().has_value());
        EXPECT_EQ(s.seen(s.identities.take()), Seen::Victim);
    }
}

}  // namespace
}  // namespace Quorvane
