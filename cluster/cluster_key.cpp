/*
 * Turns a key file into a ClusterKey after checking that it is a regular file closed to group and
 * others, and that its trimmed text is exactly 64 hex digits, and makes fresh keys in that same
 * form. Both functions wipe the buffers that held key digits or bytes before returning, and every
 * refusal is an InvalidArgument naming the path.
 */
#include "cluster/cluster_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/exceptions.hpp"

namespace Quorvane {
namespace cluster {

namespace {

// A key file is a line of hex; anything much longer is not one.
constexpr std::size_t MAX_KEY_FILE_SIZE = 4096;

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw InvalidArgument("Invalid cluster configuration: key_file '" + path + "' " + why);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Closes the descriptor on every way out of the loader, including the exceptions refuse throws.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

ClusterKey load_cluster_key(const std::string& path) {
    if (path.empty()) {
        throw InvalidArgument(
            "Invalid cluster configuration: key_file is required (every bus message is sealed with the cluster "
            "key).");
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the fstat check below then
    // rejects anything that is not a regular file.
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) refuse(path, std::string("cannot be read: ") + std::strerror(errno) + ".");
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) refuse(path, "is not a regular file.");
    // The key opens every message of the cluster: like a private key, it
    // must not be open to anyone but its owner.
    if ((st.st_mode & 077) != 0) {
        // Mode 0640, for example, has 040 inside 077, so it is refused and printed as "0640".
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        refuse(path, std::string("is open to its group or others (mode ") + mode + "); make it 0600.");
    }
    // One byte past the limit is allowed, so a larger file fills the buffer and then fails the
    // 64-digit length check.
    std::string text(MAX_KEY_FILE_SIZE + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(file.fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse(path, std::string("cannot be read: ") + std::strerror(errno) + ".");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    ClusterKey key;
    // 32 bytes take 2 * 32 = 64 digits after trimming; each pair becomes one byte, high digit
    // first, so "1f" gives 0x1F, and the loop stops at the first pair that is not hex.
    bool valid = end - begin == 2 * ClusterKey::SIZE;
    for (std::size_t i = 0; valid && i < ClusterKey::SIZE; ++i) {
        const int high = hex_value(text[begin + 2 * i]);
        const int low = hex_value(text[begin + 2 * i + 1]);
        valid = high >= 0 && low >= 0;
        key.bytes[i] = static_cast<uint8_t>(valid ? (high << 4) | low : 0);
    }
    // Runs before the refusal below, so the throwing path also leaves no copy of the digits.
    sodium_memzero(text.data(), text.size());
    if (!valid) refuse(path, "must hold the key as 64 hex digits.");
    return key;
}

std::string new_cluster_key_hex() {
    ClusterKey key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    // The extra byte holds the NUL that sodium_bin2hex writes; pop_back drops it, leaving 64
    // digits.
    std::string hex(2 * ClusterKey::SIZE + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), key.bytes.data(), key.bytes.size());
    hex.pop_back();
    sodium_memzero(key.bytes.data(), key.bytes.size());
    return hex;
}

}  // namespace cluster
}  // namespace Quorvane
