// Network benchmarks over loopback: request round trips (synchronous and
// pipelined), stream throughput, handshakes per second, each beside the same
// exchange between a bare WebSocket echo server and client without any
// encryption (the transport ceiling: "_BareBatched" batches as the library
// does, "_Bare" is the older unbatched pair), and the resident memory of a
// server process holding 1000 idle authenticated connections. The console
// report ends with the library/bare ratios against both pairs.
//
// Not run by CI. Build Release in its own directory and run:
//   net_bench --benchmark_min_time=2s
// The memory measurement re-runs this program as a child server process
// ("net_bench --serve-idle <port>") so that only the server is measured.
#include <benchmark/benchmark.h>
#include <malloc.h>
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
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "bench_counter.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/payload.hpp"
#include "net/sealed_frame.hpp"
#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"
#include "support/test_certificates.hpp"

namespace {

using namespace Quorvane;
using Clock = std::chrono::steady_clock;

// python_bench.py runs the same exchanges from Python and checks that these
// values (and the 16 KiB stream chunk) are the ones it uses.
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

// The benchmarks' transports: the library over plain TCP (ws://) and over
// TLS (wss://, with certificates made once for the run).
enum class Wire { Plain, Tls };

const testsupport::TestCertificates& certificates() {
    static const testsupport::TestCertificates made;
    return made;
}

Config wire_config(Wire wire, bool server) {
    Config config = bench_config();
    if (wire == Wire::Tls) {
        if (server) {
            config.tls.cert_file = certificates().good().cert_file;
            config.tls.key_file = certificates().good().key_file;
        } else {
            config.tls.ca_file = certificates().ca_file();
        }
    }
    return config;
}

Wire wire_of(const benchmark::State& state, int arg) { return state.range(arg) != 0 ? Wire::Tls : Wire::Plain; }

// ---------------------------------------------------------------- bare transport

// Two bare pairs. The unbatched one (the old baseline) sends message by
// message: every client send takes the WebSocket library's write lock on the
// calling thread and posts its own write, every echo wakes the waiting
// thread, and the server answers each message as it is handled. The batched
// one (the real ceiling) does what the library's endpoints do, without the
// encryption: frames are built and masked on the sending thread and packed
// into shared messages with the library's own FrameQueue, handed to the event
// loop once per burst; the server queues its echoes and hands them over once
// per read; and the waiting thread is woken once, when the last echo of a
// burst has arrived.
enum class Batching { Off, On };

// The bytes of one final frame of `op` carrying `data`, masked with `mask`
// (client frames) or not (nullptr), as FrameQueue takes them: packed with
// others when small, a prepared message of its own when large.
void plain_frame(net::FrameAllocator& allocator, websocketpp::frame::opcode::value op, const std::string& data,
                 const uint8_t* mask, net::SealedFrame& out) {
    namespace frame = websocketpp::frame;
    frame::basic_header basic(op, data.size(), /*fin=*/true, /*mask=*/mask != nullptr);
    frame::masking_key_type key{};
    if (mask != nullptr) {
        std::memcpy(key.c, mask, net::MASK_SIZE);
    }
    const std::string header = frame::prepare_header(
        basic, mask != nullptr ? frame::extended_header(data.size(), key.i) : frame::extended_header(data.size()));
    out.small.clear();
    out.large.reset();
    std::string* body = &out.small;
    if (data.size() <= net::FrameQueue::SMALL_FRAME_BYTES) {
        out.small = header;
    } else {
        out.large = allocator.get_message(op, data.size());
        out.large->set_header(header);
        out.large->set_prepared(true);
        body = &out.large->get_raw_payload();
    }
    const std::size_t start = body->size();
    *body += data;
    if (mask != nullptr) {
        net::apply_mask(reinterpret_cast<uint8_t*>(&(*body)[start]), data.size(), mask);
    }
}

// Echoes every binary message back, except in sink mode, where binary
// messages are only counted and a text message is echoed as the marker that
// everything before it has arrived.
class BareServer {
public:
    using Server = websocketpp::server<websocketpp::config::asio>;

    BareServer(bool sink, Batching batching) : sink_(sink), batching_(batching), port_(free_port()) {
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
            if (batching_ == Batching::Off) {
                server_.send(h, msg->get_payload(), msg->get_opcode());
            } else {
                queue_echo(h, *msg);
            }
        });
        server_.set_close_handler([this](websocketpp::connection_hdl h) { outboxes_.erase(h); });
        server_.set_fail_handler([this](websocketpp::connection_hdl h) { outboxes_.erase(h); });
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
    // Everything below lives on the server thread only.
    struct Outbox {
        std::shared_ptr<net::FrameAllocator> allocator = std::make_shared<net::FrameAllocator>();
        net::FrameQueue queue{allocator};
        net::SealedFrame frame;
        std::vector<net::FramePtr> sending;
        bool flush_scheduled = false;
    };

    // Queues the echo; the flush runs once every handler of the current read
    // has, so a read's echoes leave together.
    void queue_echo(const websocketpp::connection_hdl& h, const Server::message_ptr::element_type& msg) {
        Outbox& box = outboxes_[h];
        plain_frame(*box.allocator, msg.get_opcode(), msg.get_payload(), nullptr, box.frame);
        box.queue.append(box.frame);
        if (!box.flush_scheduled) {
            box.flush_scheduled = true;
            asio::post(server_.get_io_service(), [this, h] { flush(h); });
        }
    }
    void flush(const websocketpp::connection_hdl& h) {
        auto it = outboxes_.find(h);
        if (it == outboxes_.end()) {
            return;
        }
        Outbox& box = it->second;
        box.flush_scheduled = false;
        box.queue.take(box.sending);
        net::send_frames(server_, h, box.sending);
        box.sending.clear();
    }

    bool sink_;
    Batching batching_;
    uint16_t port_;
    Server server_;
    std::map<websocketpp::connection_hdl, Outbox, std::owner_less<websocketpp::connection_hdl>> outboxes_;
    std::thread thread_;
};

// A counter the event loop raises and a caller waits on. Unbatched, every
// rise wakes the waiter; batched, only the rise that reaches what it waits for.
class EchoCounter {
public:
    explicit EchoCounter(Batching batching) : wake_every_(batching == Batching::Off) {}
    void add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++value_;
        if (wake_every_ || value_ == target_) {
            cv_.notify_all();
        }
    }
    bool wait_for_at_least(uint64_t target) {
        std::unique_lock<std::mutex> lock(mutex_);
        target_ = target;
        const bool reached = cv_.wait_for(lock, WAIT, [&] { return value_ >= target; });
        target_ = 0;
        return reached;
    }

private:
    const bool wake_every_;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t value_ = 0;
    uint64_t target_ = 0;  // what the waiter waits for; 0 when nobody waits
};

// One plain WebSocket connection on its own event-loop thread.
class BareClient {
public:
    using Client = websocketpp::client<websocketpp::config::asio>;

    BareClient(const std::string& uri, Batching batching) : batching_(batching), received_(batching) {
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
        if (batching_ == Batching::Off) {
            websocketpp::lib::error_code ec;
            client_.close(hdl_, websocketpp::close::status::going_away, "", ec);
        } else {
            // After whatever is still queued, like the library client's close.
            asio::post(client_.get_io_service(), [this] {
                flush();
                websocketpp::lib::error_code ec;
                client_.close(hdl_, websocketpp::close::status::going_away, "", ec);
            });
        }
        thread_.join();
    }
    // One sending thread at a time.
    void send(const std::string& data, websocketpp::frame::opcode::value op = websocketpp::frame::opcode::binary) {
        if (batching_ == Batching::Off) {
            client_.send(hdl_, data, op);
            return;
        }
        // Framed and masked here; one hand-off to the event loop per batch.
        uint8_t mask[net::MASK_SIZE];
        const uint32_t key = ++mask_counter_ * 2654435761u;
        std::memcpy(mask, &key, sizeof mask);
        plain_frame(*allocator_, op, data, mask, frame_);
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(outbox_mutex_);
            outbox_.append(frame_);
            post = !flush_scheduled_;
            flush_scheduled_ = true;
        }
        if (post) {
            asio::post(client_.get_io_service(), [this] { flush(); });
        }
    }
    EchoCounter& received() { return received_; }

private:
    void flush() {
        {
            std::lock_guard<std::mutex> lock(outbox_mutex_);
            flush_scheduled_ = false;
            outbox_.take(sending_);
        }
        net::send_frames(client_, hdl_, sending_);
        sending_.clear();
    }

    Batching batching_;
    Client client_;
    websocketpp::connection_hdl hdl_;
    Counter opened_;
    EchoCounter received_;
    // Batched sending: the caller's frame, the queue it joins, and on the
    // event loop the messages being handed over.
    std::shared_ptr<net::FrameAllocator> allocator_ = std::make_shared<net::FrameAllocator>();
    net::SealedFrame frame_;
    uint32_t mask_counter_ = 0;
    std::mutex outbox_mutex_;
    net::FrameQueue outbox_{allocator_};
    bool flush_scheduled_ = false;
    std::vector<net::FramePtr> sending_;
    std::thread thread_;
};

// ---------------------------------------------------------------- library endpoints

// A server whose request handler echoes the request's parameters, whose
// incoming streams are counted and answered with an end when the client
// ends, and which counts the hellos of connected clients.
struct LibraryServer {
    std::shared_ptr<net::WsServerWrapper> server;
    uint16_t port;
    Counter hellos;
    const Wire wire;

    explicit LibraryServer(Wire wire_in = Wire::Plain, uint16_t port_in = free_port())
        : server(std::make_shared<net::WsServerWrapper>(server_key(), wire_config(wire_in, true))),
          port(port_in),
          wire(wire_in) {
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
    std::string uri() const {
        return (wire == Wire::Tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port);
    }
};

// A client connected to `uri` and ready, or null.
std::shared_ptr<net::WsClientWrapper> connect_client(const std::string& uri,
                                                     std::optional<KeyPair> identity = std::nullopt,
                                                     Wire wire = Wire::Plain, std::string* error = nullptr) {
    auto client = std::make_shared<net::WsClientWrapper>(server_trust(), wire_config(wire, false));
    if (identity) {
        client->set_client_identity(std::move(*identity));
    }
    try {
        client->connect(uri, WAIT);
    } catch (const std::exception& e) {
        if (error != nullptr) {
            *error = e.what();
        }
        return nullptr;
    }
    return client;
}

// connect_client for a benchmark: on failure the benchmark is marked
// skipped and null is returned.
std::shared_ptr<net::WsClientWrapper> connect_or_skip(benchmark::State& state, const LibraryServer& server) {
    std::string error;
    auto client = connect_client(server.uri(), std::nullopt, server.wire, &error);
    if (!client) {
        state.SkipWithError(("no connection: " + error).c_str());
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
void bare_requests(benchmark::State& state, int depth, Batching batching) {
    BareServer server(false, batching);
    BareClient client(server.uri(), batching);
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

void BM_Request_Sync_Bare(benchmark::State& state) { bare_requests(state, 1, Batching::Off); }
void BM_Request_Sync_BareBatched(benchmark::State& state) { bare_requests(state, 1, Batching::On); }

void BM_Request_Pipelined_Library(benchmark::State& state) {
    LibraryServer server(wire_of(state, 0));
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

void BM_Request_Pipelined_Bare(benchmark::State& state) { bare_requests(state, PIPELINE_DEPTH, Batching::Off); }
void BM_Request_Pipelined_BareBatched(benchmark::State& state) {
    bare_requests(state, PIPELINE_DEPTH, Batching::On);
}

// ---------------------------------------------------------------- (b) streams

// The largest chunk whose data message (id record + data record) fits the
// default max_decrypted_payload of 65535 bytes: "64 KiB" in the tables.
constexpr int LARGEST_CHUNK = 65535 - 6 - 2;

void BM_Stream_Library(benchmark::State& state) {
    LibraryServer server(wire_of(state, 1));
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

void bare_stream(benchmark::State& state, Batching batching) {
    BareServer server(true, batching);
    BareClient client(server.uri(), batching);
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

void BM_Stream_Bare(benchmark::State& state) { bare_stream(state, Batching::Off); }
void BM_Stream_BareBatched(benchmark::State& state) { bare_stream(state, Batching::On); }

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
    BareServer server(false, Batching::Off);
    for (auto _ : state) {
        BareClient client(server.uri(), Batching::Off);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------- (e) reconnecting

// From a server's restart on the same port to its client being ready again,
// with the default reconnect settings (first retry after 250-500 ms).
void BM_ReadyAgainAfterRestart(benchmark::State& state) {
    const uint16_t port = free_port();
    auto first = std::make_unique<LibraryServer>(Wire::Plain, port);
    Config config = bench_config();
    config.reconnect.enabled = true;
    auto client = std::make_shared<net::WsClientWrapper>(server_trust(), config);
    Counter ready;
    Counter retrying;
    client->set_on_state_callback([&](const net::WsClientWrapper::ConnectionState& change) {
        if (change.kind == net::WsClientWrapper::ConnectionState::Kind::ready) ready.add();
        if (change.kind == net::WsClientWrapper::ConnectionState::Kind::reconnecting) retrying.add();
    });
    try {
        client->connect(first->uri(), WAIT);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    uint64_t readies = 1;
    uint64_t retries = 0;
    for (auto _ : state) {
        first.reset();  // stopped: the client starts reconnecting
        retrying.wait_for_at_least(++retries);
        const auto restarted = std::chrono::steady_clock::now();
        first = std::make_unique<LibraryServer>(Wire::Plain, port);
        ready.wait_for_at_least(++readies);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
    }
    client->disconnect();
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
        } else if (command == "heap") {
            // Bytes allocated and in use (so RSS minus heap is what the
            // kernel and the allocator's slack hold).
            const struct mallinfo2 info = mallinfo2();
            std::cout << (info.uordblks + info.hblkhd) / 1024 << std::endl;
        } else if (command == "heap_free") {
            // Bytes the allocator holds free (freed, not yet given back).
            std::cout << mallinfo2().fordblks / 1024 << std::endl;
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
        const long heap_before_kib = child.ask_number("heap");
        const long free_before_kib = child.ask_number("heap_free");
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
        state.counters["heap_KiB_per_connection"] =
            static_cast<double>(child.ask_number("heap") - heap_before_kib) / connections;
        state.counters["free_heap_KiB_per_connection"] =
            static_cast<double>(child.ask_number("heap_free") - free_before_kib) / connections;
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
BENCHMARK(BM_Request_Sync_BareBatched)->UseRealTime();
// Argument: 1 = TCP_NODELAY also on the server's sockets (set from outside).
BENCHMARK(BM_Request_Pipelined_Library)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Request_Pipelined_Bare)->UseRealTime();
BENCHMARK(BM_Request_Pipelined_BareBatched)->UseRealTime();
BENCHMARK(BM_Stream_Library)->ArgsProduct({{16384, LARGEST_CHUNK}, {0, 1}})->UseRealTime();
BENCHMARK(BM_Stream_Bare)->Arg(16384)->Arg(LARGEST_CHUNK)->UseRealTime();
BENCHMARK(BM_Stream_BareBatched)->Arg(16384)->Arg(LARGEST_CHUNK)->UseRealTime();
BENCHMARK(BM_Handshake_Library)->UseRealTime();
BENCHMARK(BM_Handshake_Bare)->UseRealTime();
BENCHMARK(BM_ReadyAgainAfterRestart)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleAuthenticatedConnections_ServerRSS)->Arg(1000)->Iterations(1)->UseRealTime();

// The console output, followed by each library rate divided by the old
// (unbatched) and the new (batched) bare rate of the same exchange; with
// repetitions, the medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || !(single || median)) {
                continue;
            }
            for (const char* rate : {"items_per_second", "bytes_per_second"}) {
                auto found = run.counters.find(rate);
                if (found != run.counters.end()) {
                    record(run.run_name.function_name, run.run_name.args, found->second.value);
                }
            }
        }
    }

    void Finalize() override {
        std::ostream& out = GetOutputStream();
        out << std::fixed << std::setprecision(2);
        out << "\nlibrary / bare (old baseline: unbatched bare pair; new baseline: batched bare pair)"
               " and library / CURVE peer\n";
        for (const auto& [exchange, rates] : rates_) {
            if (rates.library <= 0) {
                continue;
            }
            out << "  " << exchange << ":";
            if (rates.old_bare > 0) {
                out << "  old " << rates.library / rates.old_bare;
            }
            if (rates.new_bare > 0) {
                out << "  new " << rates.library / rates.new_bare;
            }
            if (rates.tls > 0) {
                out << "  (TLS / plain " << rates.tls / rates.library << ")";
            }
            if (rates.curve > 0) {
                out << "  against CURVE " << rates.library / rates.curve;
            }
            out << "\n";
        }
        benchmark::ConsoleReporter::Finalize();
    }

private:
    struct Rates {
        double library = 0;
        double old_bare = 0;
        double new_bare = 0;
        double tls = 0;  // the library over TLS
        double curve = 0;  // the CURVE peer (zmq_curve_peer.cpp), when built in
    };

    // "BM_Stream_BareBatched" with argument "16384" is the new bare rate of
    // "Stream/16384".
    void record(std::string name, const std::string& args, double rate) {
        double Rates::*slot = nullptr;
        for (const auto& [suffix, member] : {std::pair<std::string, double Rates::*>{"_Library", &Rates::library},
                                             {"_BareBatched", &Rates::new_bare},
                                             {"_Curve", &Rates::curve},
                                             {"_Bare", &Rates::old_bare}}) {
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                name.resize(name.size() - suffix.size());
                slot = member;
                break;
            }
        }
        if (slot == nullptr) {
            return;
        }
        if (name.rfind("BM_", 0) == 0) {
            name.erase(0, 3);
        }
        // The library's runs end in their wire: 0 plain, 1 TLS.
        std::string key_args = args;
        if (slot == &Rates::library && !args.empty()) {
            const auto cut = args.rfind('/');
            if (args.substr(cut == std::string::npos ? 0 : cut + 1) == "1") slot = &Rates::tls;
            key_args = cut == std::string::npos ? "" : args.substr(0, cut);
        }
        rates_[key_args.empty() ? name : name + "/" + key_args].*slot = rate;
    }

    std::map<std::string, Rates> rates_;
};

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
    // The ratios follow the console output; another format (such as
    // --benchmark_format=json) gets the plain report. Read before Initialize
    // takes the benchmark flags out of argv.
    bool console = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        console = console && (arg.rfind("--benchmark_format=", 0) != 0 || arg == "--benchmark_format=console");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return EXIT_FAILURE;
    }
    if (console) {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
