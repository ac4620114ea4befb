#pragma once
// Reading the known-answer files in vectors/: blocks of "name = value" lines
// separated by blank lines, "#" starting a comment; values in hex.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/payload.hpp"

namespace Quorvane {
namespace coretest {

using Vector = std::map<std::string, std::string>;

inline std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Every block of `file` (a name inside vectors/).
inline std::vector<Vector> load_vectors(const std::string& file) {
    std::ifstream in(std::string(QUORVANE_VECTORS_DIR) + "/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<Vector> vectors;
    Vector current;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            if (!current.empty()) vectors.push_back(std::move(current));
            current.clear();
            continue;
        }
        const auto eq = line.find('=');
        if (eq != std::string::npos) current[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    if (!current.empty()) vectors.push_back(std::move(current));
    return vectors;
}

inline Bytes unhex(const std::string& hex) {
    if (hex.empty()) return {};  // the library's decoder takes no null buffer
    Bytes out(hex.size() / 2);
    std::size_t written = 0;
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, nullptr), 0) << hex;
    out.resize(written);
    return out;
}

inline std::string hex(const Bytes& bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

// The Ed25519 pair of a fixed seed.
inline KeyPair sign_keys(const std::string& seed_hex) {
    const Bytes seed = unhex(seed_hex);
    return Crypto::keypair_from_seed(seed.data(), seed.size());
}

// An X25519 pair from a fixed secret, as crypto_kx_keypair would make it.
inline KeyPair kx_keys(const std::string& secret_hex) {
    const Bytes secret = unhex(secret_hex);
    KeyPair pair;
    pair.private_key.data = SecureBuffer(secret.size());
    std::copy(secret.begin(), secret.end(), pair.private_key.data.begin());
    pair.public_key.data.resize(KX_PUBLIC_KEY_SIZE);
    EXPECT_EQ(crypto_scalarmult_base(pair.public_key.data.data(), pair.private_key.data.data()), 0);
    return pair;
}

}  // namespace coretest
}  // namespace Quorvane
