// Replacing a registered handler releases the one it replaces only after the
// endpoint's lock is gone. The release may run application code that calls
// back into the endpoint (a Python callable's finaliser, say): under the lock
// that call would wait forever.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace {

// Held by a handler; when the handler is released it makes `call_back` on
// another thread and notes whether that call got through while the release
// was still running. The call's future is parked in `parked`, so a call that
// is stuck behind a lock held by the releasing thread cannot block it.
struct ReleaseProbe {
    std::function<void()> call_back;
    std::vector<std::future<void>>* parked;
    bool* got_through;

    ReleaseProbe(std::function<void()> call, std::vector<std::future<void>>* futures, bool* result)
        : call_back(std::move(call)), parked(futures), got_through(result) {}
    ReleaseProbe(const ReleaseProbe&) = delete;
    ReleaseProbe& operator=(const ReleaseProbe&) = delete;
    ~ReleaseProbe() {
        std::future<void> call = std::async(std::launch::async, call_back);
        *got_through = call.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        parked->push_back(std::move(call));
    }
};

struct Case {
    std::string name;
    // Registers a handler that holds the only reference to `probe` (moved
    // in, so nothing else keeps it alive), then replaces that handler.
    std::function<void(std::shared_ptr<ReleaseProbe> probe)> register_then_replace;
    // A call that takes the same lock as the registration.
    std::function<void()> same_lock_call;
};

void run(const Case& c) {
    std::vector<std::future<void>> parked;
    bool got_through = false;
    c.register_then_replace(std::make_shared<ReleaseProbe>(c.same_lock_call, &parked, &got_through));
    for (auto& call : parked) {
        call.get();
    }
    ASSERT_EQ(parked.size(), 1u) << c.name << ": the replaced handler was not released";
    EXPECT_TRUE(got_through) << c.name << ": released while the endpoint's lock was held";
}

TEST(HandlerReplacement, ServerReleasesReplacedHandlersAfterUnlocking) {
    auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), Config::with_defaults());
    net::WsServerWrapper& s = *server;
    using PH = net::WsServerWrapper::PayloadHandler;
    using RH = net::WsServerWrapper::RequestHandler;
    auto payload_handler = [](std::shared_ptr<ReleaseProbe> probe) -> PH {
        return [probe = std::move(probe)](net::connection_hdl, Payload) {};
    };
    auto request_handler = [](std::shared_ptr<ReleaseProbe> probe) -> RH {
        return [probe = std::move(probe)](net::connection_hdl, PayloadReader&) { return Payload(); };
    };
    const Case cases[] = {
        {"register_op_handler",
         [&](auto probe) {
             s.register_op_handler(1, payload_handler(std::move(probe)));
             s.register_op_handler(1, PH());
         },
         [&] { s.register_op_handler(2, PH()); }},
        {"register_request_handler",
         [&](auto probe) {
             s.register_request_handler(1, request_handler(std::move(probe)));
             s.register_request_handler(1, RH());
         },
         [&] { s.register_request_handler(2, RH()); }},
        {"set_default_payload_handler",
         [&](auto probe) {
             s.set_default_payload_handler(payload_handler(std::move(probe)));
             s.set_default_payload_handler(PH());
         },
         [&] { s.register_op_handler(2, PH()); }},
        {"register_anon_op_handler",
         [&](auto probe) {
             s.register_anon_op_handler(1, payload_handler(std::move(probe)));
             s.register_anon_op_handler(1, PH());
         },
         [&] { s.register_anon_op_handler(2, PH()); }},
        {"register_anon_request_handler",
         [&](auto probe) {
             s.register_anon_request_handler(1, request_handler(std::move(probe)));
             s.register_anon_request_handler(1, RH());
         },
         [&] { s.register_anon_request_handler(2, RH()); }},
        {"set_anon_default_payload_handler",
         [&](auto probe) {
             s.set_anon_default_payload_handler(payload_handler(std::move(probe)));
             s.set_anon_default_payload_handler(PH());
         },
         [&] { s.register_anon_op_handler(2, PH()); }},
        {"register_stream_handler",
         [&](auto probe) {
             s.register_stream_handler(1, [probe = std::move(probe)](std::shared_ptr<Stream>) {});
             s.register_stream_handler(1, {});
         },
         [&] { s.register_stream_handler(2, {}); }},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

TEST(HandlerReplacement, ClientReleasesReplacedHandlersAfterUnlocking) {
    auto client = std::make_shared<net::WsClientWrapper>(nettest::server_trust(), Config::with_defaults());
    net::WsClientWrapper& cl = *client;
    using OH = net::WsClientWrapper::OpHandler;
    using RH = net::WsClientWrapper::RequestHandler;
    const Case cases[] = {
        {"register_op_handler",
         [&](auto probe) {
             cl.register_op_handler(1, [probe = std::move(probe)](Payload) {});
             cl.register_op_handler(1, OH());
         },
         [&] { cl.register_op_handler(2, OH()); }},
        {"register_request_handler",
         [&](auto probe) {
             cl.register_request_handler(1, [probe = std::move(probe)](PayloadReader&) { return Payload(); });
             cl.register_request_handler(1, RH());
         },
         [&] { cl.register_request_handler(2, RH()); }},
        {"set_default_payload_handler",
         [&](auto probe) {
             cl.set_default_payload_handler([probe = std::move(probe)](Payload) {});
             cl.set_default_payload_handler(OH());
         },
         [&] { cl.register_op_handler(2, OH()); }},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

}  // namespace
}  // namespace Quorvane
