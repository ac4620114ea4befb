#pragma once
// One registration function per group of classes. module.cpp calls them in
// the order the module defines its contents: later groups refer to classes
// registered by earlier ones (for example default arguments of type Config).
#include <pybind11/pybind11.h>

#include "python/byte_args.hpp"

namespace Quorvane::python {

void bind_versions(pybind11::module_& m);   // V1_0, V1_1, SUPPORTED_VERSIONS, VersionNegotiator
void bind_config(pybind11::module_& m);     // the configuration records, Config, RateLimiter
void bind_keys(pybind11::module_& m);       // SecureBuffer, PublicKey, PrivateKey, KeyPair, Signature
void bind_handshake(pybind11::module_& m);  // ClientHello, ServerHello
void bind_crypto(pybind11::module_& m);     // Crypto, SessionKeys, DecryptedResult
void bind_payload(pybind11::module_& m);    // Payload, PayloadBuilder, PayloadReader
void bind_stream(pybind11::module_& m);     // CppStream
void bind_role(pybind11::module_& m);       // Role
void bind_diagnostics(pybind11::module_& m);  // set_diagnostic_handler
void bind_endpoint_types(pybind11::module_& m);  // ConnectionHdl, CppPayloadFuture, Responder
void bind_server(pybind11::module_& m);     // WsServer
void bind_client(pybind11::module_& m);     // WsClient
void bind_metrics(pybind11::module_& m);    // WsServer.metrics, WsServer.drain, WsClient.metrics
void bind_completion_queue(pybind11::module_& m);  // CompletionQueue
void bind_cluster(pybind11::module_& m);    // NatsRouter, WsServer.cluster

}  // namespace Quorvane::python
