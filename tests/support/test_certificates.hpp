#pragma once
// Certificates for TLS tests, made at run time by make_test_certificates.sh
// (the openssl command-line tool) in a private temporary directory that is
// removed with the object. Making a full set takes well under a second; the
// tool is given at most a minute.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#ifndef QUORVANE_TEST_CERT_SCRIPT
#error "QUORVANE_TEST_CERT_SCRIPT must name make_test_certificates.sh"
#endif

namespace Quorvane {
namespace testsupport {

struct CertificateFiles {
    std::string cert_file;
    std::string key_file;
};

class TestCertificates {
public:
    // Throws std::runtime_error, with the tool's output, when it fails or
    // does not finish within a minute.
    TestCertificates() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-certs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        const std::filesystem::path log = dir / "make.log";
        // mkdtemp names hold no quote, so single quotes are enough.
        const std::string command = std::string("timeout 60 bash '") + QUORVANE_TEST_CERT_SCRIPT + "' '" +
                                    dir.string() + "' >'" + log.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::ifstream in(log);
            const std::string output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            remove_directory();
            throw std::runtime_error("making test certificates failed (status " + std::to_string(status) +
                                     "): " + output);
        }
        std::filesystem::remove(log);
    }
    ~TestCertificates() { remove_directory(); }

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::filesystem::path& directory() const { return dir; }
    // The root that clients are told to trust.
    std::string ca_file() const { return file("ca.crt"); }
    // For 127.0.0.1, ::1 and localhost, issued by the root.
    CertificateFiles good() const { return pair("server"); }
    // Issued by the root for wrong-host.invalid only.
    CertificateFiles wrong_host() const { return pair("wrong_host"); }
    // The right names, issued by the root, but valid in 2000 only.
    CertificateFiles expired() const { return pair("expired"); }
    // The right names, issued by another root that clients do not know.
    CertificateFiles unknown_ca() const { return pair("unknown_ca"); }
    // The right names, issued by intermediate_file(), which the root issued.
    CertificateFiles chained() const { return pair("chained"); }
    std::string intermediate_file() const { return file("intermediate.crt"); }

private:
    std::string file(const char* name) const { return (dir / name).string(); }
    CertificateFiles pair(const std::string& name) const {
        return {file((name + ".crt").c_str()), file((name + ".key").c_str())};
    }
    void remove_directory() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
};

}  // namespace testsupport
}  // namespace Quorvane
