// What a real client sends after the ServerHello, seen by a scripted server
// on loopback: under V1_2 the key confirmation comes first, sealed under
// counter 1 and holding C for the hello the client sent, then the
// application's packets; under V1_1 and V1_0 the application's first packet
// comes right after the ServerHello, as it always did.
#include <gtest/gtest.h>

#include <vector>

#include "client_fake_server.hpp"
#include "core/handshake_transcript.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace {

using test::ClientHarness;
using test::FakeServer;

TEST(ClientKeyConfirmation, SentFirstUnderV1_2AndNeverUnderOlderVersions) {
    for (const uint16_t version : {V1_2, V1_1, V1_0}) {
        SCOPED_TRACE(version);
        FakeServer::Options options;
        options.versions = {version};
        FakeServer server(options);
        Config config = Config::with_defaults();
        config.supported_versions = {version};
        ClientHarness harness(config);
        ASSERT_TRUE(harness.connect(server.uri()));
        const std::optional<ClientHello> hello = server.hellos().pop();
        ASSERT_TRUE(hello);
        harness.client->send(PayloadBuilder(0x0105).add_param(std::string("first")).build());

        std::optional<Payload> first = server.payloads().pop();
        ASSERT_TRUE(first);
        if (version == V1_2) {
            EXPECT_TRUE(transcript::confirms(*first, transcript::key_confirmation(transcript::hash_received(*hello))));
            first = server.payloads().pop();
            ASSERT_TRUE(first);
        }
        EXPECT_EQ(first->op_code, 0x0105);
        EXPECT_EQ(server.payloads().size(), 0u);
    }
}

}  // namespace
}  // namespace Quorvane
