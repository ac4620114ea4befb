#pragma once
// Helpers shared by the core tests: a test environment that initialises the
// crypto library before any test runs, a check that a call throws a given
// exception type with a given message, and a capture of std::cerr.
#include <gtest/gtest.h>

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "core/crypto.hpp"

namespace Quorvane {
namespace coretest {

// Register with ::testing::AddGlobalTestEnvironment(new SodiumEnvironment)
// in each test program that needs the crypto library initialised.
class SodiumEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(Crypto::init(), 0); }
};

// Runs f, which must throw exactly E (or a subclass) with the given text.
template <typename E, typename F>
::testing::AssertionResult throws_with(F&& f, const std::string& message) {
    try {
        f();
    } catch (const E& e) {
        if (message == e.what()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "message was \"" << e.what() << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "wrong exception type: " << e.what();
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

// Redirects std::cerr into a string for the lifetime of the object.
class CapturedStderr {
public:
    CapturedStderr() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    ~CapturedStderr() { std::cerr.rdbuf(previous_); }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

}  // namespace coretest
}  // namespace Quorvane
