#pragma once
// The library's exception hierarchy. Every error reported to a caller is one
// of these, carrying a fixed English message.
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

}  // namespace Quorvane
