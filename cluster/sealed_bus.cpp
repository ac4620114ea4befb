/*
 * Wraps an inner bus so that each publish is sealed with the cluster key under a header of this
 * node's id, a per-bus counter and the wall-clock time, and each delivery is opened and passed
 * through the replay guard before the caller's events see it. The Opener owns the key, the
 * caller's events and the guard. The inner bus's callbacks reach the Opener only through a weak
 * pointer, so a delivery that arrives after it is gone is dropped. publish_mutex_ serializes
 * publishing.
 */
#include "cluster/sealed_bus.hpp"

#include <sodium.h>

#include <chrono>
#include <mutex>

#include "cluster/dropped_log.hpp"
#include "cluster/replay_guard.hpp"
#include "cluster/sealed_envelope.hpp"
#include "core/crypto.hpp"
#include "core/exceptions.hpp"

namespace Quorvane {
namespace cluster {

namespace {

// Microseconds on the system clock. It is used both as a message's sent_us and as the guard's
// current time, so it follows wall time, and setting the clock moves it.
uint64_t wall_clock_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

struct SealedBus::Opener {
    ClusterKey key;
    Events events;
    std::mutex mutex;  // the inner bus may deliver on several threads
    ReplayGuard guard;

    // Wipes this copy of the key when the Opener is destroyed.
    ~Opener() { sodium_memzero(key.bytes.data(), key.bytes.size()); }

    void receive(BusMessage m) {
        // The bus server's own "no responders" answer carries nothing and
        // cannot be sealed; it only ever fails a request early.
        if (m.no_responders) {
            // Whatever bytes came with the answer are discarded, so the callback always sees an
            // empty payload.
            m.data.clear();
            events.on_message(std::move(m));
            return;
        }
        // The subject and reply are bound into the seal, so the same bytes delivered under another
        // subject or reply fail to open here.
        std::optional<Opened> opened = open(key, m.subject, m.reply, m.data);
        if (!opened) {
            log_dropped(m.subject, "it is not sealed with the cluster key");
            return;
        }
        {
            // Deliveries may arrive on several threads, so the guard's state is locked; only the
            // check is locked, not the decryption.
            std::lock_guard<std::mutex> lock(mutex);
            if (!guard.accept(opened->header.sender, opened->header.counter, opened->header.sent_us,
                              wall_clock_us())) {
                log_dropped(m.subject, "a copy of an earlier message, or older than one already taken");
                return;
            }
        }
        // The caller receives the payload without the envelope header.
        m.data = std::move(opened->data);
        events.on_message(std::move(m));
    }
};

SealedBus::SealedBus(const ClusterKey& key, NodeId self, const std::string& connection_name, Events events,
                     const BusFactory& inner)
    : opener_(std::make_shared<Opener>()), self_(self) {
    if (Crypto::init() != 0) throw RuntimeError("Could not set up the cluster bus: libsodium failed to start.");
    opener_->key = key;
    opener_->events = std::move(events);
    // The callbacks below live in the inner bus and hold only this weak pointer.
    std::weak_ptr<Opener> weak = opener_;
    Events mine;
    mine.on_message = [weak](BusMessage m) {
        if (auto opener = weak.lock()) opener->receive(std::move(m));
    };
    mine.on_state = [weak](BusState state) {
        if (auto opener = weak.lock()) {
            if (opener->events.on_state) opener->events.on_state(state);
        }
    };
    inner_ = inner(connection_name, std::move(mine));
}

SealedBus::~SealedBus() {
    // The inner bus goes first: once it is closed no callback runs.
    inner_.reset();
}

bool SealedBus::publish(const std::string& subject, const Bytes& data, const std::string& reply) {
    std::lock_guard<std::mutex> lock(publish_mutex_);
    // The counter is incremented first, so the first message carries 1. The inner publish stays
    // under the same lock, so messages leave in counter order.
    const EnvelopeHeader header{self_, ++counter_, wall_clock_us()};
    return inner_->publish(subject, seal(opener_->key, header, subject, reply, data), reply);
}

std::size_t SealedBus::max_payload() const {
    const std::size_t inner = inner_->max_payload();
    // Example: an inner limit of 1000 leaves 936 for data, after the 64-byte envelope. An inner
    // limit of 64 or less leaves 0.
    return inner > ENVELOPE_OVERHEAD ? inner - ENVELOPE_OVERHEAD : 0;
}

}  // namespace cluster
}  // namespace Quorvane
