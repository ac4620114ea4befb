// The comparison peer for net_bench: the same two exchanges between ZeroMQ
// sockets with CURVE security on (DEALER client, ROUTER server, over
// loopback TCP, each side with its own context and so its own I/O thread):
//
// - BM_Request_Pipelined_Curve: bursts of 256 messages of 64 bytes sent
//   back to back, then all 256 echoes received (the library's pipelined
//   requests);
// - BM_Stream_Curve/16384: 16 MiB per iteration in 16 KiB messages one way,
//   then a 3-byte marker that the server echoes once everything before it
//   has arrived (the library's client stream, ended and answered).
//
// Compiled into net_bench only when libzmq is found (bench/CMakeLists.txt),
// so that both run in the same program and can be interleaved.
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int PIPELINE_DEPTH = 256;
constexpr std::size_t REQUEST_BYTES = 64;
constexpr std::size_t STREAM_BYTES_PER_ITERATION = 16u << 20;
constexpr std::size_t MARKER_BYTES = 3;
constexpr int WAIT_MS = 30000;

struct CurveKeys {
    std::array<char, 41> public_key{};
    std::array<char, 41> secret_key{};
    CurveKeys() { zmq_curve_keypair(public_key.data(), secret_key.data()); }
};

bool set_text(void* socket, int option, const char* value) {
    return zmq_setsockopt(socket, option, value, std::strlen(value)) == 0;
}

bool set_int(void* socket, int option, int value) { return zmq_setsockopt(socket, option, &value, sizeof value) == 0; }

// The ROUTER side on its own thread: echoes every message, or in sink mode
// only the markers. Stops when its context is terminated.
class CurveServer {
public:
    CurveServer(const CurveKeys& keys, bool sink) : context_(zmq_ctx_new()), sink_(sink) {
        void* socket = zmq_socket(context_, ZMQ_ROUTER);
        const int as_server = 1;
        ok_ = zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &as_server, sizeof as_server) == 0 &&
              set_text(socket, ZMQ_CURVE_SECRETKEY, keys.secret_key.data()) && set_int(socket, ZMQ_LINGER, 0) &&
              zmq_bind(socket, "tcp://127.0.0.1:*") == 0;
        std::array<char, 256> endpoint{};
        std::size_t size = endpoint.size();
        ok_ = ok_ && zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint.data(), &size) == 0;
        endpoint_ = endpoint.data();
        thread_ = std::thread([this, socket] { serve(socket); });
    }
    ~CurveServer() {
        zmq_ctx_shutdown(context_);  // the blocked receive returns ETERM
        thread_.join();
        zmq_ctx_term(context_);
    }
    bool ok() const { return ok_; }
    const std::string& endpoint() const { return endpoint_; }

private:
    void serve(void* socket) {
        zmq_msg_t identity;
        zmq_msg_t body;
        zmq_msg_init(&identity);
        zmq_msg_init(&body);
        while (zmq_msg_recv(&identity, socket, 0) >= 0 && zmq_msg_recv(&body, socket, 0) >= 0) {
            if (sink_ && zmq_msg_size(&body) != MARKER_BYTES) {
                continue;
            }
            if (zmq_msg_send(&identity, socket, ZMQ_SNDMORE) < 0 || zmq_msg_send(&body, socket, 0) < 0) {
                break;
            }
        }
        zmq_msg_close(&identity);
        zmq_msg_close(&body);
        zmq_close(socket);
    }

    void* context_;
    bool sink_;
    bool ok_ = false;
    std::string endpoint_;
    std::thread thread_;
};

// The DEALER side, used from the benchmark's thread.
class CurveClient {
public:
    CurveClient(const CurveKeys& server_keys, const std::string& endpoint)
        : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_DEALER)) {
        const CurveKeys own;
        ok_ = set_text(socket_, ZMQ_CURVE_SERVERKEY, server_keys.public_key.data()) &&
              set_text(socket_, ZMQ_CURVE_PUBLICKEY, own.public_key.data()) &&
              set_text(socket_, ZMQ_CURVE_SECRETKEY, own.secret_key.data()) && set_int(socket_, ZMQ_LINGER, 0) &&
              set_int(socket_, ZMQ_RCVTIMEO, WAIT_MS) && set_int(socket_, ZMQ_SNDTIMEO, WAIT_MS) &&
              zmq_connect(socket_, endpoint.c_str()) == 0;
    }
    ~CurveClient() {
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    bool ok() const { return ok_; }
    bool send(const void* data, std::size_t size) { return zmq_send(socket_, data, size, 0) == static_cast<int>(size); }
    bool receive(std::vector<uint8_t>& into) {
        return zmq_recv(socket_, into.data(), into.size(), 0) >= 0;
    }

private:
    void* context_;
    void* socket_;
    bool ok_ = false;
};

void BM_Request_Pipelined_Curve(benchmark::State& state) {
    const CurveKeys keys;
    CurveServer server(keys, false);
    CurveClient client(keys, server.endpoint());
    const std::vector<uint8_t> message(REQUEST_BYTES, 0x5A);
    std::vector<uint8_t> echo(REQUEST_BYTES);
    // One round trip first, so the CURVE handshake is not timed.
    if (!server.ok() || !client.ok() || !client.send(message.data(), message.size()) || !client.receive(echo)) {
        state.SkipWithError("no CURVE connection");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < PIPELINE_DEPTH; ++i) {
            client.send(message.data(), message.size());
        }
        for (int i = 0; i < PIPELINE_DEPTH; ++i) {
            if (!client.receive(echo)) {
                state.SkipWithError("an echo did not arrive");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * PIPELINE_DEPTH);
}

void BM_Stream_Curve(benchmark::State& state) {
    const CurveKeys keys;
    CurveServer server(keys, true);
    CurveClient client(keys, server.endpoint());
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    const std::size_t chunks = STREAM_BYTES_PER_ITERATION / chunk;
    const std::vector<uint8_t> data(chunk, 0x33);
    const std::vector<uint8_t> marker(MARKER_BYTES, 'e');
    std::vector<uint8_t> echo(MARKER_BYTES);
    if (!server.ok() || !client.ok() || !client.send(marker.data(), marker.size()) || !client.receive(echo)) {
        state.SkipWithError("no CURVE connection");
        return;
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < chunks; ++i) {
            client.send(data.data(), data.size());
        }
        client.send(marker.data(), marker.size());
        if (!client.receive(echo)) {
            state.SkipWithError("the marker did not come back");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks * chunk));
}

BENCHMARK(BM_Request_Pipelined_Curve)->UseRealTime();
BENCHMARK(BM_Stream_Curve)->Arg(16384)->UseRealTime();

}  // namespace
