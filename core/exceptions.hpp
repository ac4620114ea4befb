#pragma once
// The library's exception hierarchy. Every error reported to a caller is one
// of these, carrying a fixed English message.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Quorvane {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// An operation called in the wrong role or state.
class LogicError : public Exception {
public:
    using Exception::Exception;
};

// Data from outside is malformed or fails authentication, or a connection ended.
class RuntimeError : public Exception {
public:
    using Exception::Exception;
};

// An argument of the wrong size or form.
class InvalidArgument : public LogicError {
public:
    using LogicError::LogicError;
};

// A request that was not answered in time.
class TimeoutError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Why a client could not connect (the client's connect with a time limit).
// Each cause has its own type so an application can react to it, and each
// still derives from the error an older `catch` clause already handles.

// Nothing answered as a WebSocket server at that address: the name did not
// resolve, the TCP connection was refused or failed, or the opening
// handshake failed.
class ServerUnreachable : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The server's TLS certificate did not verify (an unknown issuer, expired,
// issued for another host): the connection was refused before any data.
class CertificateRejected : public ServerUnreachable {
public:
    using ServerUnreachable::ServerUnreachable;
};

// The server's hello did not verify: it was not signed with the server key
// the client trusts (another server, or the wrong key), named a version the
// client does not offer, or was not a hello at all.
class ServerVerificationError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The server closed the connection before the client was ready, with this
// close code and reason (1006 and no reason when it sent no close frame).
class ServerRefused : public RuntimeError {
public:
    ServerRefused(uint16_t code, std::string reason)
        : RuntimeError(describe(code, reason)), code_(code), reason_(std::move(reason)) {}
    uint16_t code() const noexcept { return code_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    static std::string describe(uint16_t code, const std::string& reason) {
        std::string text = "Server refused the connection (" + std::to_string(code);
        if (!reason.empty()) {
            text += " " + reason;
        }
        return text + ")";
    }

    uint16_t code_;
    std::string reason_;
};

// The client was not ready within the time limit.
class ConnectTimeout : public TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

}  // namespace Quorvane
