// Parses arbitrary bytes as both handshake messages; whatever parses must
// serialise back to the bytes it was read from (up to ignored trailing data)
// and parse again to the same record.
#include <cstdint>
#include <cstdlib>

#include "core/handshake.hpp"

using namespace Quorvane;

namespace {

bool same(const ClientHello& a, const ClientHello& b) {
    return a.supported_versions == b.supported_versions && a.ephemeral_pk.data == b.ephemeral_pk.data &&
           a.has_client_identity == b.has_client_identity && a.identity_pk.data == b.identity_pk.data &&
           a.identity_sig.data == b.identity_sig.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);

    try {
        const ClientHello hello = ClientHello::deserialize(input);
        const Bytes out = hello.serialize();
        if (out.size() > input.size()) std::abort();
        // The flag byte is normalised to 0x01 on writing; everything else is verbatim.
        const std::size_t flag_at = 2 + 2 * hello.supported_versions.size() + 32;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i == flag_at) {
                if ((out[i] != 0) != (input[i] != 0)) std::abort();
            } else if (out[i] != input[i]) {
                std::abort();
            }
        }
        if (!same(ClientHello::deserialize(out), hello)) std::abort();
    } catch (const RuntimeError&) {
    }

    try {
        const ServerHello hello = ServerHello::deserialize(input);
        const Bytes out = hello.serialize();
        if (out.size() != 98 || !std::equal(out.begin(), out.end(), input.begin())) std::abort();
    } catch (const RuntimeError&) {
        if (size >= 98) std::abort();
    }
    return 0;
}
