// Decodes arbitrary bytes as a message between cluster nodes: decoding
// either throws the library's RuntimeError or yields a message that encodes
// and decodes again to the same message.
#include <cstdint>
#include <cstdlib>

#include "cluster/bus_messages.hpp"
#include "core/exceptions.hpp"

using namespace Quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cluster::Message message;
    try {
        message = cluster::decode(data, size);
    } catch (const RuntimeError&) {
        return 0;
    }
    const Bytes once = cluster::encode(message);
    const Bytes twice = cluster::encode(cluster::decode(once.data(), once.size()));
    if (once != twice) std::abort();
    return 0;
}
