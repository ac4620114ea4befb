// A server that echoes: every request comes back as a response with the same
// op code and the request's own parameters, and every stream a client opens
// gets its data written back and is ended when the client ends it.
//
//   echo_server --port 9000 --seed <64 hex digits>
//
// Prints the server's public signing key in hex on one line, then serves
// anonymous and authenticated clients until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/protocol.hpp"
#include "net/ws_server_wrapper.hpp"

namespace {

using Quorvane::Bytes;
using Quorvane::Payload;
using Quorvane::PayloadReader;
using Quorvane::Stream;
using Quorvane::net::connection_hdl;
using Quorvane::net::WsServerWrapper;

bool parse_hex(const std::string& text, Bytes& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

int usage() {
    std::cerr << "usage: echo_server --port PORT --seed HEX64\n";
    return 2;
}

// Answers a request (a payload whose first parameter is a request id) with
// the parameters that follow the id, under the request's op code.
void echo_request(WsServerWrapper& server, connection_hdl hdl, const Payload& request) {
    PayloadReader reader(request);
    uint32_t id = 0;
    try {
        id = Quorvane::protocol::read_request_id(reader);
    } catch (const std::exception&) {
        return;  // not a request: nothing to answer
    }
    Payload response(request.op_code,
                     Bytes(request.parameters.begin() + static_cast<std::ptrdiff_t>(reader.cursor()),
                           request.parameters.end()));
    server.send_response(hdl, id, response);
}

void echo_stream(const std::shared_ptr<Stream>& stream) {
    // Weak: the stream owns these handlers.
    std::weak_ptr<Stream> weak = stream;
    stream->set_data_handler([weak](Bytes data) {
        if (auto s = weak.lock()) s->write(data);
    });
    stream->set_end_handler([weak] {
        if (auto s = weak.lock()) s->end();
    });
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    Bytes seed;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--port") {
            try {
                port = std::stol(argv[i + 1]);
            } catch (const std::exception&) {
                return usage();
            }
        } else if (flag == "--seed") {
            if (!parse_hex(argv[i + 1], seed)) return usage();
        } else {
            return usage();
        }
    }
    if (argc % 2 != 1 || port < 0 || port > 65535 || seed.size() != Quorvane::SIGN_SEED_SIZE) {
        return usage();
    }

    if (Quorvane::Crypto::init() != 0) {
        std::cerr << "echo_server: could not initialise the crypto library\n";
        return 1;
    }
    Quorvane::KeyPair keypair = Quorvane::Crypto::keypair_from_seed(seed.data(), seed.size());
    std::cout << to_hex(keypair.public_key.data) << std::endl;

    // Signals are taken synchronously below; block them before any thread
    // starts so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto server = std::make_shared<WsServerWrapper>(std::move(keypair), Quorvane::Config::with_defaults());
    WsServerWrapper& ref = *server;
    auto echo = [&ref](connection_hdl hdl, Payload request) { echo_request(ref, hdl, request); };
    server->set_default_payload_handler(echo);
    server->set_anon_default_payload_handler(echo);
    server->register_incoming_stream_handler(echo_stream);
    server->run(static_cast<uint16_t>(port));

    int received = 0;
    sigwait(&signals, &received);
    server->stop();
    return 0;
}
