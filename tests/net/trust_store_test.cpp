// The trust store search, against a scratch directory standing in for the
// file system's root: which bundle wins on each distribution's layout, the
// order when several are present, SSL_CERT_FILE and SSL_CERT_DIR taking over,
// and the error that names what was looked for when nothing is found.
#include "net/trust_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quorvane {
namespace {

namespace fs = std::filesystem;
using net::TrustStore;
using net::TrustStoreSearch;

// The cases create these absolute paths under ScratchRoot. Given that directory as its root, the
// search finds them as if they sat at the file system's root.
const std::string kDebian = "/etc/ssl/certs/ca-certificates.crt";
const std::string kRhel = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string kRhelExtracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
const std::string kSuse = "/etc/ssl/ca-bundle.pem";
const std::string kAlpine = "/etc/ssl/cert.pem";

// A fresh directory under the system's temporary directory, removed after.
struct ScratchRoot {
    fs::path path;
    // mkdtemp replaces the XXXXXX suffix in place and creates the directory with owner-only
    // access, so the path is read back from pattern afterwards. A failure throws rather than
    // leaving path empty.
    ScratchRoot() {
        std::string pattern = (fs::temp_directory_path() / "trust-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    // With an error_code, remove_all cannot throw from the destructor; a removal that fails is
    // simply ignored.
    ~ScratchRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // relative_path drops the leading '/', so "/etc/ssl/cert.pem" lands at path/etc/ssl/cert.pem.
    // Joining the absolute path instead would replace path altogether. Parent directories are made
    // first, and empty content gives a zero-length file.
    void file(const std::string& at, const std::string& content) const {
        const fs::path p = path / fs::path(at).relative_path();
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }
    void dir(const std::string& at) const { fs::create_directories(path / fs::path(at).relative_path()); }
};

struct Case {
    const char* name;
    std::vector<std::string> bundles;  // non-empty files to make
    std::vector<std::string> empties;  // empty files to make
    std::vector<std::string> dirs;     // directories to make
    // These are the values the search takes as SSL_CERT_FILE and SSL_CERT_DIR; an empty string
    // stands for a variable that is not set, matching what system_trust_store_search yields when
    // one is unset.
    std::string cert_file_env;
    std::string cert_dir_env;
    // An empty want_file or want_dir expects the search to return no file or no directory.
    std::string want_file;
    std::string want_dir;
    std::string want_error;  // a part of the error; empty when a store is found
};

// Every bundle file gets this single PEM header line, which makes it non-empty and sets it apart
// from the empties.
const char* const kPem = "-----BEGIN CERTIFICATE-----\n";

TEST(TrustStore, SearchOrderAndEnvironment) {
    // Worked examples: with kRhel and kDebian both present, kDebian wins. An SSL_CERT_FILE naming
    // a missing file is an error even though kDebian exists. A missing SSL_CERT_DIR beside a
    // usable SSL_CERT_FILE is ignored.
    const std::vector<Case> cases = {
        {"Debian and Ubuntu", {kDebian}, {}, {}, "", "", kDebian, "", ""},
        {"RHEL and Fedora", {kRhel}, {}, {}, "", "", kRhel, "", ""},
        {"RHEL's extracted bundle", {kRhelExtracted}, {}, {}, "", "", kRhelExtracted, "", ""},
        {"openSUSE", {kSuse}, {}, {}, "", "", kSuse, "", ""},
        {"Alpine", {kAlpine}, {}, {}, "", "", kAlpine, "", ""},
        {"Debian before RHEL", {kRhel, kDebian}, {}, {}, "", "", kDebian, "", ""},
        {"RHEL before openSUSE and Alpine", {kAlpine, kSuse, kRhelExtracted}, {}, {}, "", "", kRhelExtracted, "", ""},
        {"an empty bundle is passed over", {kRhel}, {kDebian}, {}, "", "", kRhel, "", ""},
        {"a directory is not a bundle", {kAlpine}, {}, {kDebian, kRhel}, "", "", kAlpine, "", ""},
        {"SSL_CERT_FILE before every bundle", {kDebian, "/opt/ca.pem"}, {}, {}, "/opt/ca.pem", "", "/opt/ca.pem", "",
         ""},
        {"SSL_CERT_DIR alone", {kDebian}, {}, {"/opt/certs"}, "", "/opt/certs", "", "/opt/certs", ""},
        {"both variables", {"/opt/ca.pem"}, {}, {"/opt/certs"}, "/opt/ca.pem", "/opt/certs", "/opt/ca.pem",
         "/opt/certs", ""},
        {"SSL_CERT_FILE naming nothing is reported, not passed over", {kDebian}, {}, {}, "/opt/missing.pem", "", "",
         "", "no CA bundle found: SSL_CERT_FILE names /opt/missing.pem, which is not a certificate file"},
        {"SSL_CERT_DIR naming a file", {kDebian}, {}, {}, "", kDebian, "", "",
         "SSL_CERT_DIR names " + kDebian + ", which is not a directory"},
        {"one usable variable is enough", {"/opt/ca.pem"}, {}, {}, "/opt/ca.pem", "/opt/missing", "/opt/ca.pem", "",
         ""},
        {"nothing anywhere", {}, {kDebian}, {kRhel}, "", "", "", "",
         "no CA bundle found (SSL_CERT_FILE and SSL_CERT_DIR are not set, and none of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh root, so files made for one case can never satisfy another.
        const ScratchRoot root;
        for (const std::string& f : c.bundles) root.file(f, kPem);
        for (const std::string& f : c.empties) root.file(f, "");
        for (const std::string& d : c.dirs) root.dir(d);
        TrustStoreSearch search;
        search.root = root.path.string();
        // The bundle list comes from system_ca_bundles, so the real search order is tested, while
        // the root and the environment values are set here instead of being read from the process.
        search.bundles = net::system_ca_bundles();
        search.cert_file_env = c.cert_file_env;
        search.cert_dir_env = c.cert_dir_env;
        const TrustStore found = net::find_trust_store(search);
        EXPECT_EQ(found.file, c.want_file);
        EXPECT_EQ(found.dir, c.want_dir);
        if (c.want_error.empty()) {
            EXPECT_EQ(found.error, "");
        } else {
            // Only a substring is required, so the error may carry more text, such as the places
            // searched, without failing the case.
            EXPECT_NE(found.error.find(c.want_error), std::string::npos) << found.error;
        }
    }
}

TEST(TrustStore, NothingFoundNamesEveryPlaceAndTheWayOut) {
    const ScratchRoot root;
    TrustStoreSearch search;
    search.root = root.path.string();
    search.bundles = net::system_ca_bundles();
    const std::string error = net::find_trust_store(search).error;
    // With an empty root and neither variable set, the error must name each of the five bundle
    // paths.
    for (const std::string& place : {kDebian, kRhel, kRhelExtracted, kSuse, kAlpine}) {
        EXPECT_NE(error.find(place), std::string::npos) << place << " in: " << error;
    }
    EXPECT_NE(error.find("give the CA file in tls.ca_file or SSL_CERT_FILE"), std::string::npos) << error;
}

TEST(TrustStore, TheSystemSearchReadsTheEnvironment) {
    ::setenv("SSL_CERT_FILE", "/from/the/environment.pem", 1);
    ::setenv("SSL_CERT_DIR", "/from/the/environment", 1);
    // The variables are read at the time of the call, so the second call after unsetenv sees them
    // gone.
    const TrustStoreSearch search = net::system_trust_store_search();
    EXPECT_EQ(search.cert_file_env, "/from/the/environment.pem");
    EXPECT_EQ(search.cert_dir_env, "/from/the/environment");
    // Unlike the cases above, the system search sets no scratch root.
    EXPECT_EQ(search.root, "");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    // Once the variable is unset, the call yields an empty string, the same value the cases use
    // for a variable that is not set.
    EXPECT_EQ(net::system_trust_store_search().cert_file_env, "");
}

}  // namespace
}  // namespace Quorvane
