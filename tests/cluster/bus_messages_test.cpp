// The nodes' messages on the bus: every kind survives encoding, nothing
// malformed is read past its end, and the subjects name what they should.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/bus_messages.hpp"
#include "core/exceptions.hpp"

namespace Quorvane {
namespace cluster {
namespace {

// One 32-byte identity, reused by the snapshot, the presence, the size helpers and the subject
// round trip, so each check compares against a known value.
const Bytes IDENTITY(32, 0xAB);

// A payload with an op code and two parameters, so the kinds that carry a payload round-trip a
// non-empty parameter run.
Payload sample_payload() { return PayloadBuilder(0x1234).add_param(std::string("hello")).add_param(uint32_t{7}).build(); }

// One value of each of the ten message kinds. The encoding and truncation loops below check every
// kind through this list.
std::vector<Message> one_of_each() {
    Reply ok;
    ok.ok = true;
    ok.payload = sample_payload();
    Reply failed;
    failed.error = ErrorKind::Timeout;
    failed.text = "Request timed out";
    Snapshot snapshot{42, 9, true, {{IDENTITY, 5}, {Bytes(32, 1), 6}}};
    return {Deliver{Claim{3, 100}, sample_payload()},
            Request{Claim{4, 200}, 1500, sample_payload()},
            ok,
            failed,
            Broadcast{77, Payload(9, {})},
            Presence{5, {{IDENTITY, 11, true}, {Bytes(32, 2), 12, false}}},
            Heartbeat{6, "node-a", 2, 0xDEADBEEFCAFEF00DULL, true},
            Leave{7},
            SyncRequest{8},
            snapshot};
}

// Equal encodings alone would accept a decode into a different kind that happens to write the same
// bytes; the index check rules that out.
bool same(const Message& a, const Message& b) { return encode(a) == encode(b) && a.index() == b.index(); }

TEST(BusMessages, EveryKindSurvivesEncoding) {
    for (const Message& message : one_of_each()) {
        const Bytes bytes = encode(message);
        const Message back = decode(bytes.data(), bytes.size());
        EXPECT_TRUE(same(back, message)) << "kind " << message.index();
    }
    // Field values, not just the bytes, come back.
    const Bytes bytes = encode(Request{Claim{4, 200}, 1500, sample_payload()});
    // std::get throws if decode produced another kind, which fails the test instead of reading the
    // wrong fields.
    const Request r = std::get<Request>(decode(bytes.data(), bytes.size()));
    EXPECT_EQ(r.target, (Claim{4, 200}));
    EXPECT_EQ(r.timeout_ms, 1500u);
    EXPECT_EQ(r.payload, sample_payload());
}

TEST(BusMessages, PayloadsLargerThanOneParameterRecordTravelWhole) {
    // The application's limit may exceed what one 16-bit record frames.
    Payload big(0x0001, Bytes(200000, 0x5A));
    const Bytes bytes = encode(Deliver{Claim{1, 2}, big});
    // The size helper must give the exact encoded length, not a bound.
    EXPECT_EQ(bytes.size(), deliver_size(big));
    EXPECT_EQ(std::get<Deliver>(decode(bytes.data(), bytes.size())).payload, big);
    EXPECT_EQ(encode(Request{Claim{}, 0, big}).size(), request_size(big));
}

TEST(BusMessages, SizeHelpersMatchTheEncoding) {
    const PresenceChange change{IDENTITY, 1, true};
    // The overhead is counted once and the change size once per entry; two entries show the sum
    // grows per change.
    EXPECT_EQ(encode(Presence{1, {change, change}}).size(), presence_overhead() + 2 * presence_change_size(change));
    EXPECT_EQ(encode(Snapshot{1, 2, false, {{IDENTITY, 3}}}).size(), snapshot_overhead() + snapshot_entry_size(IDENTITY));
}

// For kinds that end in an application payload, the size of its parameters
// (any tail after the payload's op code is a valid parameter run).
std::optional<std::size_t> payload_tail(const Message& message) {
    // Deliver, Request, Broadcast and an ok Reply end in payload parameters; a failed Reply ends
    // in its text, so it has no such tail.
    if (auto* d = std::get_if<Deliver>(&message)) return d->payload.parameters.size();
    if (auto* r = std::get_if<Request>(&message)) return r->payload.parameters.size();
    if (auto* b = std::get_if<Broadcast>(&message)) return b->payload.parameters.size();
    if (auto* r = std::get_if<Reply>(&message)) {
        if (r->ok) return r->payload.parameters.size();
    }
    return std::nullopt;
}

TEST(BusMessages, EveryTruncationAndAnyTrailingByteIsRefused) {
    for (const Message& message : one_of_each()) {
        Bytes bytes = encode(message);
        const std::optional<std::size_t> tail = payload_tail(message);
        // Cuts inside the payload tail may decode as a shorter payload, so only the cuts before it
        // must fail. For a 40-byte encoding with a 12-byte tail, cuts 0 to 27 are tried.
        const std::size_t must_fail_below = tail ? bytes.size() - *tail : bytes.size();
        for (std::size_t cut = 0; cut < must_fail_below; ++cut) {
            try {
                decode(bytes.data(), cut);
                ADD_FAILURE() << "kind " << message.index() << " cut at " << cut << " decoded";
            } catch (const RuntimeError& e) {
                // Every refused truncation gives this same text.
                EXPECT_STREQ(e.what(), "Malformed cluster message.");
            }
        }
        // After a payload tail an extra byte is just one more parameter byte, so the trailing-byte
        // check applies only to kinds without a tail.
        if (!tail) {
            bytes.push_back(0);
            EXPECT_THROW(decode(bytes.data(), bytes.size()), RuntimeError) << "kind " << message.index();
        }
    }
}

TEST(BusMessages, UnknownKindsAndImpossibleCountsAreRefused) {
    for (uint8_t kind : {uint8_t{0}, uint8_t{10}, uint8_t{0xFF}}) {
        // The eight zero bytes after the kind give enough length that the refusal must come from
        // the kind byte.
        const Bytes bytes{kind, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_THROW(decode(bytes.data(), bytes.size()), RuntimeError);
    }
    // A presence claiming four billion entries in a few bytes: refused
    // before anything is reserved for them.
    Bytes presence = encode(Presence{1, {}});
    // The count claims far more entries than the remaining bytes could hold.
    presence[9] = presence[10] = presence[11] = presence[12] = 0xFF;
    EXPECT_THROW(decode(presence.data(), presence.size()), RuntimeError);
    // An error kind outside the known ones.
    Reply failed;
    failed.text = "x";
    Bytes reply = encode(failed);
    reply[2] = 9;
    EXPECT_THROW(decode(reply.data(), reply.size()), RuntimeError);
    // An empty input must throw rather than read through the null pointer.
    EXPECT_THROW(decode(nullptr, 0), RuntimeError);
}

TEST(BusMessages, NewestClaimWinsAndTiesAreSettledTheSameEverywhere) {
    // The second field decides first: 11 beats 10 whatever the first field is. When the second
    // fields are equal, the larger first field wins. An identical claim is not newer, so neither
    // side replaces the other.
    EXPECT_TRUE(newer(Claim{1, 11}, Claim{2, 10}));
    EXPECT_FALSE(newer(Claim{2, 10}, Claim{1, 11}));
    EXPECT_TRUE(newer(Claim{2, 10}, Claim{1, 10}));
    EXPECT_FALSE(newer(Claim{1, 10}, Claim{2, 10}));
    EXPECT_FALSE(newer(Claim{1, 10}, Claim{1, 10}));
}

TEST(BusSubjects, NameWhatTheyShould) {
    const Subjects s("chat.prod");
    // The identity is written as lowercase hex, two digits per byte. The node id is written as 16
    // zero-padded hex digits, and the request number is written in decimal.
    EXPECT_EQ(s.identity(Bytes{0x00, 0x0F, 0xF0, 0xFF}), "chat.prod.id.000ff0ff");
    EXPECT_EQ(s.nodes(), "chat.prod.nodes");
    EXPECT_EQ(s.broadcast(), "chat.prod.broadcast");
    EXPECT_EQ(s.node(0x0102030405060708ULL), "chat.prod.node.0102030405060708");
    EXPECT_EQ(s.reply(1, 99), "chat.prod.reply.0000000000000001.99");
    EXPECT_EQ(s.reply_wildcard(1), "chat.prod.reply.0000000000000001.*");

    EXPECT_EQ(s.identity_of(s.identity(IDENTITY)), std::optional<Bytes>(IDENTITY));
    // The checks cover an empty token, an odd digit count, a non-hex token, uppercase hex, a
    // foreign prefix and a subject that is not an identity.
    for (const char* subject : {"chat.prod.id.", "chat.prod.id.abc", "chat.prod.id.zz", "chat.prod.id.AB",
                                "other.id.abab", "chat.prod.nodes"}) {
        EXPECT_FALSE(s.identity_of(subject)) << subject;
    }
    EXPECT_EQ(Subjects::request_of(s.reply(7, 18446744073709551615ULL)), std::optional<uint64_t>(UINT64_MAX));
    // The value 18446744073709551616 is one above UINT64_MAX, so it must be refused rather than
    // wrapped.
    for (const char* subject : {"a.b.", "a.b.x1", "a.b.18446744073709551616", ""}) {
        EXPECT_FALSE(Subjects::request_of(subject)) << subject;
    }
}

TEST(BusSubjects, PrefixesMustBePlainDotSeparatedTokens) {
    for (const char* good : {"quorvane", "chat.prod", "a-b_c.D9"}) EXPECT_TRUE(Subjects::valid_prefix(good)) << good;
    // Empty tokens, spaces, tabs and the wildcards * and > are all refused.
    for (const char* bad : {"", ".a", "a.", "a..b", "a b", "a.*", "a.>", "a\tb"}) {
        EXPECT_FALSE(Subjects::valid_prefix(bad)) << bad;
    }
}

}  // namespace
}  // namespace cluster
}  // namespace Quorvane
