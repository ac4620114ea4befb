#pragma once
// The WebSocket library's configurations the server runs on (plain TCP and
// TLS). They differ from the library's own in one thing: every connection
// carries a FrameMeter (its base class), and its frame reader reports to the
// meter the bytes it consumes, so the server can count the frames the
// library would otherwise handle unseen (pings, pongs, continuation frames).
//
// The reader is the library's own, wrapped: the connection's get_processor
// is specialised for these configurations to build it. The obsolete draft
// protocol (version 0) has no control frames or fragments and keeps the
// library's reader.
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/connection.hpp>
#include <websocketpp/processors/hybi00.hpp>
#include <websocketpp/processors/hybi07.hpp>
#include <websocketpp/processors/hybi08.hpp>
#include <websocketpp/processors/hybi13.hpp>

#include "net/frame_meter.hpp"
#include "net/tls_library_config.hpp"

namespace Quorvane {
namespace net {

using PlainServerLibraryConfig = MeteredConfig<websocketpp::config::asio>;
using MeteredTlsServerLibraryConfig = MeteredConfig<TlsServerLibraryConfig>;

// The library's frame reader `Reader`, telling `meter` what it consumed.
template <typename Reader>
class MeteredReader final : public Reader {
public:
    template <typename Manager, typename Rng>
    MeteredReader(bool secure, bool is_server, Manager manager, Rng& rng, FrameMeter& meter)
        : Reader(secure, is_server, manager, rng), meter_(meter) {}

    size_t consume(uint8_t* buf, size_t len, websocketpp::lib::error_code& ec) override {
        const size_t used = Reader::consume(buf, len, ec);
        meter_.consumed(buf, used);
        return used;
    }

private:
    FrameMeter& meter_;  // the connection's base: outlives its reader
};

// The reader for protocol `version`, or null for a version not spoken.
template <typename Config, typename Manager, typename Rng>
std::shared_ptr<websocketpp::processor::processor<Config>> metered_reader(int version, bool secure,
                                                                          bool is_server, Manager manager,
                                                                          Rng& rng, FrameMeter& meter,
                                                                          size_t max_message_size) {
    namespace processor = websocketpp::processor;
    std::shared_ptr<processor::processor<Config>> reader;
    switch (version) {
    case 0:
        reader = std::make_shared<processor::hybi00<Config>>(secure, is_server, manager);
        break;
    case 7:
        reader = std::make_shared<MeteredReader<processor::hybi07<Config>>>(secure, is_server, manager, rng, meter);
        break;
    case 8:
        reader = std::make_shared<MeteredReader<processor::hybi08<Config>>>(secure, is_server, manager, rng, meter);
        break;
    case 13:
        reader = std::make_shared<MeteredReader<processor::hybi13<Config>>>(secure, is_server, manager, rng, meter);
        break;
    default:
        return reader;
    }
    reader->set_max_message_size(max_message_size);
    return reader;
}

}  // namespace net
}  // namespace Quorvane

// The connection's meter is its base class; get_processor is const only
// because the library declares it so, and the connection itself never is.
template <>
inline websocketpp::connection<Quorvane::net::PlainServerLibraryConfig>::processor_ptr
websocketpp::connection<Quorvane::net::PlainServerLibraryConfig>::get_processor(int version) const {
    auto& meter = const_cast<Quorvane::net::FrameMeter&>(static_cast<const Quorvane::net::FrameMeter&>(*this));
    return Quorvane::net::metered_reader<Quorvane::net::PlainServerLibraryConfig>(
        version, transport_con_type::is_secure(), m_is_server, m_msg_manager, m_rng, meter, m_max_message_size);
}

template <>
inline websocketpp::connection<Quorvane::net::MeteredTlsServerLibraryConfig>::processor_ptr
websocketpp::connection<Quorvane::net::MeteredTlsServerLibraryConfig>::get_processor(int version) const {
    auto& meter = const_cast<Quorvane::net::FrameMeter&>(static_cast<const Quorvane::net::FrameMeter&>(*this));
    return Quorvane::net::metered_reader<Quorvane::net::MeteredTlsServerLibraryConfig>(
        version, transport_con_type::is_secure(), m_is_server, m_msg_manager, m_rng, meter, m_max_message_size);
}
