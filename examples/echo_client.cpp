// Connects to the echo server, runs one request round trip and one stream
// round trip, prints what came back and exits non-zero on any failure.
//
//   echo_client ws://127.0.0.1:9002 --server-pk <64 hex digits> [--identity-seed <64 hex digits>]
//
// The server's public key is the only trust anchor: a server that cannot
// sign with the matching private key fails the handshake.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/exceptions.hpp"
#include "core/payload.hpp"
#include "net/ws_client_wrapper.hpp"

namespace {

using namespace Quorvane;

// Must match examples/echo_server.cpp.
constexpr uint16_t ECHO_OP = 1;
constexpr std::chrono::seconds WAIT{10};

std::optional<Bytes> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = text[j];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

int usage() {
    std::cerr << "usage: echo_client <ws://host:port> --server-pk <64 hex digits> [--identity-seed <64 hex digits>]\n";
    return 2;
}

struct Options {
    std::string uri;
    Bytes server_pk;
    std::optional<Bytes> identity_seed;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--server-pk" || arg == "--identity-seed") && i + 1 < argc) {
            std::optional<Bytes> bytes = from_hex(argv[++i]);
            if (!bytes || bytes->size() != 32) {
                std::cerr << arg << " needs 32 bytes in hex\n";
                return std::nullopt;
            }
            if (arg == "--server-pk") {
                options.server_pk = *bytes;
            } else {
                options.identity_seed = *bytes;
            }
        } else if (options.uri.empty() && arg.rfind("--", 0) != 0) {
            options.uri = arg;
        } else {
            return std::nullopt;
        }
    }
    if (options.uri.empty() || options.server_pk.empty()) {
        return std::nullopt;
    }
    return options;
}

// One request: the echo must equal what was sent.
bool request_round_trip(net::WsClientWrapper& client) {
    const Payload sent = PayloadBuilder(ECHO_OP).add_param(std::string("hello, echo")).build();
    const Payload reply = client.sync_request(sent, 5000);
    PayloadReader reader(reply);
    const std::string text = text_of(reader.read_param_bytes());
    std::cout << "request echo: " << text << "\n";
    return reply == sent;
}

// One stream: two chunks out, the same two chunks back, then the server's end.
bool stream_round_trip(net::WsClientWrapper& client) {
    auto echoed = std::make_shared<std::promise<std::vector<std::string>>>();
    auto chunks = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<Stream> stream = client.start_stream();
    // Handlers are set before the first write, so nothing can arrive earlier.
    stream->set_data_handler([chunks](Bytes data) { chunks->push_back(text_of(data)); });
    stream->set_end_handler([chunks, echoed] { echoed->set_value(*chunks); });
    const std::vector<std::string> sent = {"first chunk", "second chunk"};
    for (const std::string& chunk : sent) {
        stream->write(Bytes(chunk.begin(), chunk.end()));
    }
    stream->end();
    std::future<std::vector<std::string>> result = echoed->get_future();
    if (result.wait_for(WAIT) != std::future_status::ready) {
        std::cerr << "stream: no end from the server in time\n";
        return false;
    }
    const std::vector<std::string> back = result.get();
    for (const std::string& chunk : back) {
        std::cout << "stream echo: " << chunk << "\n";
    }
    return back == sent;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options = parse(argc, argv);
    if (!options) {
        return usage();
    }
    if (Crypto::init() != 0) {
        std::cerr << "libsodium could not be initialised\n";
        return 1;
    }
    KeyPair trust;
    trust.public_key.data = options->server_pk;
    auto client = std::make_shared<net::WsClientWrapper>(trust, Config::with_defaults());
    if (options->identity_seed) {
        client->set_client_identity(Crypto::keypair_from_seed(options->identity_seed->data(), 32));
    }
    try {
        // Returns once the handshake is done; each way of failing has its own
        // error type (ServerUnreachable, ServerRefused, ...).
        client->connect(options->uri, WAIT);
    } catch (const std::exception& e) {
        std::cerr << "could not connect and complete the handshake with " << options->uri << ": " << e.what()
                  << "\n";
        return 1;
    }
    std::cout << "connected to " << options->uri << "\n";

    bool ok = false;
    try {
        ok = request_round_trip(*client) && stream_round_trip(*client);
    } catch (const std::exception& e) {
        std::cerr << "echo failed: " << e.what() << "\n";
        ok = false;
    }
    client->disconnect();
    std::cout << (ok ? "echo client: all round trips succeeded" : "echo client: FAILED") << "\n";
    return ok ? 0 : 1;
}
