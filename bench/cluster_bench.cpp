// Cluster benchmarks: by-identity operations from node A to an identity on
// A itself (the same-node path) and to one on node B (across the NATS bus),
// alternating within one run, so each cross-node figure has its same-node
// counterpart measured under the same load:
//   - send_to_identity latency (one send, awaited at the client) and
//     throughput (bursts of sends);
//   - requests to an identity, one at a time and pipelined.
// The nodes, their clients and the nats-server (started on a free loopback
// port) all run on this machine.
//
// Not run by CI. Build Release in its own directory and run:
//   cluster_bench --benchmark_min_time=2s
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_counter.hpp"
#include "cluster/nats_fixture.hpp"
#include "cluster/nats_router.hpp"
#include "cluster/test_key_file.hpp"
#include "core/crypto.hpp"
#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"

namespace {

using namespace Quorvane;

constexpr uint16_t ECHO_OP = 0x0100;
constexpr uint16_t NOTE_OP = 0x0102;
constexpr std::size_t PAYLOAD_BYTES = 64;
constexpr int BURST = 1000;
constexpr int PIPELINE_DEPTH = 256;
constexpr std::chrono::seconds WAIT{30};

KeyPair seeded(uint8_t fill) {
    std::vector<uint8_t> seed(32, fill);
    return Crypto::keypair_from_seed(seed.data(), seed.size());
}

using bench::Counter;

Config node_config(const std::string& name, const std::string& bus) {
    Config config = Config::with_defaults();
    config.rate_limit.enabled = false;
    config.connection_limits.max_total = 0;
    config.timeouts.idle_ms = 0;
    config.cluster.servers = {bus};
    config.cluster.node_name = name;
    config.cluster.key_file = clustertest::test_key_file();
    return config;
}

// A client with an identity that counts notes and answers echo requests.
struct Member {
    Counter notes;
    std::shared_ptr<net::WsClientWrapper> client;
    KeyPair identity;

    Member(uint8_t seed, uint16_t port) : identity(seeded(seed)) {
        KeyPair trust;
        trust.public_key = seeded(0x42).public_key;
        client = std::make_shared<net::WsClientWrapper>(trust, Config::with_defaults());
        client->set_client_identity(identity);
        auto ready = std::make_shared<std::promise<void>>();
        client->set_on_ready_callback([ready] { ready->set_value(); });
        client->register_op_handler(NOTE_OP, [this](Payload) { notes.add(); });
        client->register_request_handler(ECHO_OP, [](PayloadReader& reader) {
            return PayloadBuilder(ECHO_OP).add_param(reader.read_param_bytes()).build();
        });
        client->connect("ws://127.0.0.1:" + std::to_string(port));
        if (ready->get_future().wait_for(WAIT) != std::future_status::ready) {
            throw std::runtime_error("client did not become ready");
        }
    }
};

struct Node {
    std::shared_ptr<net::WsServerWrapper> server;
    std::shared_ptr<cluster::NatsRouter> router;
    uint16_t port;

    Node(const std::string& name, const std::string& bus) : port(clustertest::free_loopback_port()) {
        const Config config = node_config(name, bus);
        server = std::make_shared<net::WsServerWrapper>(seeded(0x42), config);
        router = cluster::NatsRouter::attach(server, config.cluster);
        server->run(port);
    }
    ~Node() { server->stop(); }
};

// Node A with identity `local` connected to it, node B with `remote`.
struct Cluster {
    clustertest::NatsServer nats;
    Node a{"a", nats.url()};
    Node b{"b", nats.url()};
    Member local{0x51, a.port};
    Member remote{0x52, b.port};

    Cluster() {
        if (!a.router->wait_until([&] { return a.router->holder_of(remote.identity.public_key) == "b"; }, WAIT) ||
            !a.router->wait_until([&] { return a.router->holder_of(local.identity.public_key) == "a"; }, WAIT)) {
            throw std::runtime_error("the nodes did not see each other's identities");
        }
    }
    ~Cluster() {
        local.client->disconnect();
        remote.client->disconnect();
    }

    Member& target(bool cross) { return cross ? remote : local; }
};

Cluster& cluster() {
    static Cluster* c = new Cluster();  // shared by every benchmark; lives to exit
    return *c;
}

Payload note() { return PayloadBuilder(NOTE_OP).add_param(Bytes(PAYLOAD_BYTES, 0x5A)).build(); }
Payload echo_request() { return PayloadBuilder(ECHO_OP).add_param(Bytes(PAYLOAD_BYTES, 0x5A)).build(); }

// Runs `unit` (returning the items it handled) to the identity on node A
// itself and to the one on node B in turn, iteration by iteration, so that
// both see the same load on this shared machine; reports each path's time
// per item and the cross-node / same-node ratio of those times.
template <typename Unit>
void paired(benchmark::State& state, Unit unit) {
    using Clock = std::chrono::steady_clock;
    double same_seconds = 0, cross_seconds = 0;
    int64_t same_items = 0, cross_items = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        same_items += unit(false);
        const auto t1 = Clock::now();
        cross_items += unit(true);
        const auto t2 = Clock::now();
        same_seconds += std::chrono::duration<double>(t1 - t0).count();
        cross_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double same_us = 1e6 * same_seconds / static_cast<double>(same_items);
    const double cross_us = 1e6 * cross_seconds / static_cast<double>(cross_items);
    state.counters["same_us"] = same_us;
    state.counters["cross_us"] = cross_us;
    state.counters["same_per_s"] = 1e6 / same_us;
    state.counters["cross_per_s"] = 1e6 / cross_us;
    state.counters["cross/same"] = cross_us / same_us;
}

// One send, awaited at the receiving client.
void BM_SendToIdentity_Latency(benchmark::State& state) {
    Cluster& c = cluster();
    const Payload payload = note();
    paired(state, [&](bool cross) {
        Member& to = c.target(cross);
        const uint64_t expected = to.notes.value() + 1;
        c.a.server->send_to_identity(to.identity.public_key, payload);
        if (!to.notes.wait_for_at_least(expected)) state.SkipWithError("a send did not arrive");
        return 1;
    });
}

// Bursts of sends, the last one awaited.
void BM_SendToIdentity_Throughput(benchmark::State& state) {
    Cluster& c = cluster();
    const Payload payload = note();
    paired(state, [&](bool cross) {
        Member& to = c.target(cross);
        const uint64_t expected = to.notes.value() + BURST;
        for (int i = 0; i < BURST; ++i) c.a.server->send_to_identity(to.identity.public_key, payload);
        if (!to.notes.wait_for_at_least(expected)) state.SkipWithError("sends did not arrive");
        return BURST;
    });
}

void BM_RequestToIdentity_Sync(benchmark::State& state) {
    Cluster& c = cluster();
    const Payload request = echo_request();
    paired(state, [&](bool cross) {
        benchmark::DoNotOptimize(c.a.server->sync_request_to_identity(c.target(cross).identity.public_key, request));
        return 1;
    });
}

void BM_RequestToIdentity_Pipelined(benchmark::State& state) {
    Cluster& c = cluster();
    const Payload request = echo_request();
    std::vector<std::future<Payload>> futures;
    futures.reserve(PIPELINE_DEPTH);
    paired(state, [&](bool cross) {
        const PublicKey to = c.target(cross).identity.public_key;
        futures.clear();
        for (int i = 0; i < PIPELINE_DEPTH; ++i) futures.push_back(c.a.server->async_request_to_identity(to, request));
        for (auto& f : futures) benchmark::DoNotOptimize(f.get());
        return PIPELINE_DEPTH;
    });
}

BENCHMARK(BM_SendToIdentity_Latency)->UseManualTime();
BENCHMARK(BM_SendToIdentity_Throughput)->UseManualTime();
BENCHMARK(BM_RequestToIdentity_Sync)->UseManualTime();
BENCHMARK(BM_RequestToIdentity_Pipelined)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (Crypto::init() != 0) {
        std::cerr << "libsodium could not be initialised\n";
        return EXIT_FAILURE;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
