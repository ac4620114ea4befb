// Network benchmarks over loopback: request round trips (synchronous and
// pipelined), stream throughput, handshakes per second, each beside the same
// exchange between a bare WebSocket echo server and client without any
// encryption (the transport ceiling), and the resident memory of a server
// process holding 1000 idle authenticated connections.
//
// Not run by CI. Build Release in its own directory and run:
//   net_bench --benchmark_min_time=2s
// The memory measurement re-runs this program as a child server process
// ("net_bench --serve-idle <port>") so that only the server is measured.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "bench_counter.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/payload.hpp"
#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"

namespace {

using namespace Quorvane;
using Clock = std::chrono::steady_clock;

constexpr uint16_t ECHO_OP = 0x0100;
constexpr uint16_t HELLO_OP = 0x0101;
constexpr std::chrono::seconds WAIT{30};
constexpr std::size_t REQUEST_BYTES = 64;
constexpr int PIPELINE_DEPTH = 256;
constexpr std::size_t STREAM_BYTES_PER_ITERATION = 16u << 20;

// ---------------------------------------------------------------- helpers

uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_listening(uint16_t port) {
    const auto deadline = Clock::now() + WAIT;
    while (Clock::now() < deadline) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::error_code ec;
        socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (!ec) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

KeyPair server_key() {
    std::vector<uint8_t> seed(32, 0x42);
    return Crypto::keypair_from_seed(seed.data(), seed.size());
}

KeyPair server_trust() {
    KeyPair trust;
    trust.public_key = server_key().public_key;
    return trust;
}

// Admission control and time limits would throttle or cut a benchmark.
Config bench_config() {
    Config config = Config::with_defaults();
    config.rate_limit.enabled = false;
    config.connection_limits.max_total = 0;
    config.timeouts.idle_ms = 0;
    config.timeouts.handshake_ms = 0;
    return config;
}

using bench::Counter;

// ---------------------------------------------------------------- bare transport

// Echoes every binary message back, except in sink mode, where binary
// messages are only counted and a text message is echoed as the marker that
// everything before it has arrived.
class BareServer {
public:
    using Server = websocketpp::server<websocketpp::config::asio>;

    explicit BareServer(bool sink) : sink_(sink), port_(free_port()) {
        server_.init_asio();
        server_.set_reuse_addr(true);
        server_.clear_access_channels(websocketpp::log::alevel::all);
        server_.clear_error_channels(websocketpp::log::elevel::all);
        server_.set_tcp_post_init_handler([this](websocketpp::connection_hdl h) {
            asio::error_code ignored;
            server_.get_con_from_hdl(h)->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        });
        server_.set_message_handler([this](websocketpp::connection_hdl h, Server::message_ptr msg) {
            if (sink_ && msg->get_opcode() == websocketpp::frame::opcode::binary) {
                return;
            }
            server_.send(h, msg->get_payload(), msg->get_opcode());
        });
        server_.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        server_.start_accept();
        thread_ = std::thread([this] { server_.run(); });
    }
    ~BareServer() {
        server_.stop_listening();
        server_.stop();
        thread_.join();
    }
    std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port_); }

private:
    bool sink_;
    uint16_t port_;
    Server server_;
    std::thread thread_;
};

// One plain WebSocket connection on its own event-loop thread.
class BareClient {
public:
    using Client = websocketpp::client<websocketpp::config::asio>;

    explicit BareClient(const std::string& uri) {
        client_.init_asio();
        client_.clear_access_channels(websocketpp::log::alevel::all);
        client_.clear_error_channels(websocketpp::log::elevel::all);
        client_.set_tcp_post_init_handler([this](websocketpp::connection_hdl h) {
            asio::error_code ignored;
            client_.get_con_from_hdl(h)->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        });
        client_.set_open_handler([this](websocketpp::connection_hdl h) {
            hdl_ = h;
            opened_.add();
        });
        client_.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr) { received_.add(); });
        websocketpp::lib::error_code ec;
        client_.connect(client_.get_connection(uri, ec));
        thread_ = std::thread([this] { client_.run(); });
        opened_.wait_for_at_least(1);
    }
    ~BareClient() {
        websocketpp::lib::error_code ec;
        client_.close(hdl_, websocketpp::close::status::going_away, "", ec);
        thread_.join();
    }
    void send(const std::string& data, websocketpp::frame::opcode::value op = websocketpp::frame::opcode::binary) {
        client_.send(hdl_, data, op);
    }
    Counter& received() { return received_; }

private:
    Client client_;
    websocketpp::connection_hdl hdl_;
    Counter opened_;
    Counter received_;
    std::thread thread_;
};

// ---------------------------------------------------------------- library endpoints

// A server whose request handler echoes the request's parameters, whose
// incoming streams are counted and answered with an end when the client
// ends, and which counts the hellos of connected clients.
struct LibraryServer {
    std::shared_ptr<net::WsServerWrapper> server;
    uint16_t port = free_port();
    Counter hellos;

    explicit LibraryServer(Config config = bench_config())
        : server(std::make_shared<net::WsServerWrapper>(server_key(), std::move(config))) {
        auto echo = [](net::connection_hdl, PayloadReader& reader) {
            return PayloadBuilder(ECHO_OP).add_param(reader.read_param_bytes()).build();
        };
        server->register_request_handler(ECHO_OP, echo);
        server->register_anon_request_handler(ECHO_OP, echo);
        auto hello = [this](net::connection_hdl, Payload) { hellos.add(); };
        server->register_op_handler(HELLO_OP, hello);
        server->register_anon_op_handler(HELLO_OP, hello);
        server->register_incoming_stream_handler([](std::shared_ptr<Stream> stream) {
            std::weak_ptr<Stream> weak = stream;
            stream->set_end_handler([weak] {
                if (auto s = weak.lock()) {
                    s->end();
                }
            });
        });
        server->run(port);
        wait_listening(port);
    }
    ~LibraryServer() { server->stop(); }
    std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port); }
};

// A client connected to `uri` and ready, or null.
std::shared_ptr<net::WsClientWrapper> connect_client(const std::string& uri,
                                                     std::optional<KeyPair> identity = std::nullopt) {
    auto client = std::make_shared<net::WsClientWrapper>(server_trust(), bench_config());
    if (identity) {
        client->set_client_identity(std::move(*identity));
    }
    auto ready = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    client->set_on_ready_callback([ready, once] { std::call_once(*once, [&] { ready->set_value(); }); });
    std::future<void> done = ready->get_future();
    client->connect(uri);
    if (done.wait_for(WAIT) != std::future_status::ready) {
        return nullptr;
    }
    return client;
}

// connect_client for a benchmark: on failure the benchmark is marked
// skipped and null is returned.
std::shared_ptr<net::WsClientWrapper> connect_or_skip(benchmark::State& state, const LibraryServer& server) {
    auto client = connect_client(server.uri());
    if (!client) {
        state.SkipWithError("no connection");
    }
    return client;
}

Payload request_payload() { return PayloadBuilder(ECHO_OP).add_param(Bytes(REQUEST_BYTES, 0x5A)).build(); }

// ---------------------------------------------------------------- (a) requests

void BM_Request_Sync_Library(benchmark::State& state) {
    LibraryServer server;
    auto client = connect_or_skip(state, server);
    if (!client) {
        return;
    }
    const Payload request = request_payload();
    for (auto _ : state) {
        benchmark::DoNotOptimize(client->sync_request(request, 10000));
    }
    state.SetItemsProcessed(state.iterations());
    client->disconnect();
}

// The bare echo's request measurements: `depth` messages sent back to back,
// then all their echoes awaited (1: one round trip at a time).
void bare_requests(benchmark::State& state, int depth) {
    BareServer server(false);
    BareClient client(server.uri());
    const std::string message(REQUEST_BYTES + 6, 'Z');
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < depth; ++i) {
            client.send(message);
        }
        expected += static_cast<uint64_t>(depth);
        client.received().wait_for_at_least(expected);
    }
    state.SetItemsProcessed(state.iterations() * depth);
}

void BM_Request_Sync_Bare(benchmark::State& state) { bare_requests(state, 1); }

void BM_Request_Pipelined_Library(benchmark::State& state) {
    LibraryServer server;
    auto client = connect_or_skip(state, server);
    if (!client) {
        return;
    }
    const Payload request = request_payload();
    std::vector<std::future<Payload>> futures;
    futures.reserve(PIPELINE_DEPTH);
    for (auto _ : state) {
        futures.clear();
        for (int i = 0; i < PIPELINE_DEPTH; ++i) {
            futures.push_back(client->async_request(request, 10000));
        }
        for (auto& f : futures) {
            benchmark::DoNotOptimize(f.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * PIPELINE_DEPTH);
    client->disconnect();
}

void BM_Request_Pipelined_Bare(benchmark::State& state) { bare_requests(state, PIPELINE_DEPTH); }

// ---------------------------------------------------------------- (b) streams

// The largest chunk whose data message (id record + data record) fits the
// default max_decrypted_payload of 65535 bytes: "64 KiB" in the tables.
constexpr int LARGEST_CHUNK = 65535 - 6 - 2;

void BM_Stream_Library(benchmark::State& state) {
    LibraryServer server;
    auto client = connect_or_skip(state, server);
    if (!client) {
        return;
    }
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    const std::size_t chunks = STREAM_BYTES_PER_ITERATION / chunk;
    const Bytes data(chunk, 0x33);
    for (auto _ : state) {
        auto ended = std::make_shared<std::promise<void>>();
        std::shared_ptr<Stream> stream = client->start_stream();
        stream->set_end_handler([ended] { ended->set_value(); });
        for (std::size_t i = 0; i < chunks; ++i) {
            stream->write(data);
        }
        stream->end();
        if (ended->get_future().wait_for(WAIT) != std::future_status::ready) {
            state.SkipWithError("stream did not end");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks * chunk));
    client->disconnect();
}

void BM_Stream_Bare(benchmark::State& state) {
    BareServer server(true);
    BareClient client(server.uri());
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    const std::size_t chunks = STREAM_BYTES_PER_ITERATION / chunk;
    const std::string data(chunk, 'S');
    uint64_t markers = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < chunks; ++i) {
            client.send(data);
        }
        client.send("end", websocketpp::frame::opcode::text);
        client.received().wait_for_at_least(++markers);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks * chunk));
}

// ---------------------------------------------------------------- (c) handshakes

void BM_Handshake_Library(benchmark::State& state) {
    LibraryServer server;
    for (auto _ : state) {
        auto client = connect_client(server.uri());
        if (!client) {
            state.SkipWithError("handshake failed");
            break;
        }
        client->disconnect();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Handshake_Bare(benchmark::State& state) {
    BareServer server(false);
    for (auto _ : state) {
        BareClient client(server.uri());
    }
    state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------- (d) idle connections

int serve_idle() {
    LibraryServer server;
    std::cout << "port " << server.port << std::endl;
    std::string command;
    while (std::cin >> command) {
        if (command == "hellos") {
            std::cout << server.hellos.value() << std::endl;
        } else if (command == "rss") {
            std::ifstream status("/proc/self/status");
            std::string line;
            long kib = -1;
            while (std::getline(status, line)) {
                if (line.rfind("VmRSS:", 0) == 0) {
                    kib = std::stol(line.substr(6));
                }
            }
            std::cout << kib << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    return 0;
}

// The child server process, spoken to over its standard input and output.
class ServerProcess {
public:
    ServerProcess() {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execl("/proc/self/exe", "net_bench", "--serve-idle", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
        std::string word = read_word();
        if (word == "port") {
            port_ = static_cast<uint16_t>(std::stoi(read_word()));
        }
    }
    ~ServerProcess() {
        if (in_) {
            ask("quit");
            fclose(in_);
        }
        if (out_) {
            fclose(out_);
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    uint16_t port() const { return port_; }
    long ask_number(const std::string& command) {
        ask(command);
        return std::stol(read_word());
    }

private:
    void ask(const std::string& command) {
        fprintf(in_, "%s\n", command.c_str());
        fflush(in_);
    }
    std::string read_word() {
        char buffer[64] = {0};
        if (!out_ || fscanf(out_, "%63s", buffer) != 1) {
            return "-1";
        }
        return buffer;
    }

    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    uint16_t port_ = 0;
};

void BM_IdleAuthenticatedConnections_ServerRSS(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ServerProcess child;
        if (child.port() == 0 || !wait_listening(child.port())) {
            state.SkipWithError("server process did not start");
            return;
        }
        const long before_kib = child.ask_number("rss");
        std::vector<std::shared_ptr<net::WsClientWrapper>> clients;
        clients.reserve(static_cast<std::size_t>(connections));
        const std::string uri = "ws://127.0.0.1:" + std::to_string(child.port());
        for (int i = 0; i < connections; ++i) {
            auto client = connect_client(uri, Crypto::generate_sign_keypair());
            if (!client) {
                state.SkipWithError("a client could not connect");
                return;
            }
            client->send(Payload(HELLO_OP, {}));
            clients.push_back(std::move(client));
        }
        // Every session is stored once its hello has been handled.
        const auto deadline = Clock::now() + WAIT;
        while (child.ask_number("hellos") < connections && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const long after_kib = child.ask_number("rss");
        state.counters["server_rss_MiB"] = static_cast<double>(after_kib) / 1024.0;
        state.counters["server_rss_before_MiB"] = static_cast<double>(before_kib) / 1024.0;
        state.counters["KiB_per_connection"] = static_cast<double>(after_kib - before_kib) / connections;
        for (auto& client : clients) {
            client->disconnect();
        }
    }
}

BENCHMARK(BM_Request_Sync_Library)->UseRealTime();
BENCHMARK(BM_Request_Sync_Bare)->UseRealTime();
// Argument: 1 = TCP_NODELAY also on the server's sockets (set from outside).
BENCHMARK(BM_Request_Pipelined_Library)->UseRealTime();
BENCHMARK(BM_Request_Pipelined_Bare)->UseRealTime();
BENCHMARK(BM_Stream_Library)->Arg(16384)->Arg(LARGEST_CHUNK)->UseRealTime();
BENCHMARK(BM_Stream_Bare)->Arg(16384)->Arg(LARGEST_CHUNK)->UseRealTime();
BENCHMARK(BM_Handshake_Library)->UseRealTime();
BENCHMARK(BM_Handshake_Bare)->UseRealTime();
BENCHMARK(BM_IdleAuthenticatedConnections_ServerRSS)->Arg(1000)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (Crypto::init() != 0) {
        std::cerr << "libsodium could not be initialised\n";
        return EXIT_FAILURE;
    }
    if (argc == 2 && std::string(argv[1]) == "--serve-idle") {
        return serve_idle();
    }
    // A thousand clients with their own event loops need a few thousand descriptors.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return EXIT_FAILURE;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
