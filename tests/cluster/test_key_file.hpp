#pragma once
// Cluster key files for the tests and benchmarks: every node of them seals
// the bus with one fixed key, child processes included.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace Quorvane {
namespace clustertest {

// A key file of mode 0600 holding `hex`, in a private directory of its
// own that lasts as long as the process; one per distinct key.
struct KeyDirectory {
    std::string path;
    KeyDirectory() {
        path = (std::filesystem::temp_directory_path() / "quorvane-cluster-key-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    }
    ~KeyDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline std::string write_key_file(const std::string& hex, mode_t mode = 0600) {
    static const KeyDirectory dir;
    static int files = 0;
    const std::string path = dir.path + "/key" + std::to_string(files++);
    std::ofstream(path) << hex << "\n";
    ::chmod(path.c_str(), mode);
    return path;
}

// The key every test node shares.
constexpr const char* kTestClusterKeyHex = "5eed5eed00112233445566778899aabbccddeeff0123456789abcdef5eed5eed";

inline const std::string& test_key_file() {
    static const std::string path = write_key_file(kTestClusterKeyHex);
    return path;
}

}  // namespace clustertest
}  // namespace Quorvane
