// A cluster node in a process of its own, for the tests that kill one:
// a server (with the test server key) joined to the bus, until SIGTERM.
//   cluster_test_node --port PORT --bus URL --name NAME
// Prints "ready" once it listens and has joined the bus.
#include <signal.h>

#include <iostream>
#include <string>

#include "cluster/nats_router.hpp"
#include "cluster_fixture.hpp"

int main(int argc, char** argv) {
    using namespace Quorvane;
    std::string port, bus, name;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--port") port = argv[i + 1];
        if (flag == "--bus") bus = argv[i + 1];
        if (flag == "--name") name = argv[i + 1];
    }
    if (port.empty() || bus.empty() || name.empty()) {
        std::cerr << "usage: cluster_test_node --port PORT --bus URL --name NAME\n";
        return 2;
    }
    // Block the stop signals before any thread starts, so only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const Config config = clustertest::node_config(name, {bus});
    auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), config);
    auto router = cluster::NatsRouter::attach(server, config.cluster);
    server->run(static_cast<uint16_t>(std::stoi(port)));
    std::cout << "ready" << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    server->stop();
    return 0;
}
