#pragma once
// The WebSocket library's message, as every one of its transport
// configurations defines it, so frames do not depend on the transport.
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

namespace Quorvane {
namespace net {

using FrameMessage = websocketpp::message_buffer::message<websocketpp::message_buffer::alloc::con_msg_manager>;
using FramePtr = FrameMessage::ptr;
// Hands out frame buffers; must be owned by a shared pointer.
using FrameAllocator = websocketpp::message_buffer::alloc::con_msg_manager<FrameMessage>;

}  // namespace net
}  // namespace Quorvane
