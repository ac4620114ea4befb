/*
 * Decides which CA bundle file or certificate directory a TLS client loads.
 * system_trust_store_search gathers the two environment variables and the candidate bundle list,
 * and find_trust_store turns that search into a TrustStore. When either variable is set,
 * from_environment judges only the variables. Otherwise the first candidate that is a non-empty
 * file wins. Every check puts search.root in front of the path, but the stored path never includes
 * it.
 */
#include "net/trust_store.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <openssl/x509.h>

namespace Quorvane {
namespace net {

namespace {

// An existing but empty file does not count as a bundle.
bool is_nonempty_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

const char* const kAdvice = "; give the CA file in tls.ca_file or SSL_CERT_FILE";

// Either variable alone is enough. If SSL_CERT_FILE is usable and SSL_CERT_DIR is not, the file is
// used and no error is set. The error joins both complaints only when neither variable is usable.
TrustStore from_environment(const TrustStoreSearch& search) {
    TrustStore store;
    std::string unusable;
    if (!search.cert_file_env.empty()) {
        if (is_nonempty_file(search.root + search.cert_file_env)) {
            store.file = search.cert_file_env;
        } else {
            unusable = "SSL_CERT_FILE names " + search.cert_file_env + ", which is not a certificate file";
        }
    }
    if (!search.cert_dir_env.empty()) {
        if (is_directory(search.root + search.cert_dir_env)) {
            store.dir = search.cert_dir_env;
        } else {
            if (!unusable.empty()) unusable += ", and ";
            unusable += "SSL_CERT_DIR names " + search.cert_dir_env + ", which is not a directory";
        }
    }
    if (store.file.empty() && store.dir.empty()) store.error = "no CA bundle found: " + unusable + kAdvice;
    return store;
}

}  // namespace

std::vector<std::string> system_ca_bundles() {
    std::vector<std::string> bundles = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
        "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, Fedora
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/ssl/cert.pem",                                  // Alpine
    };
    // Where the OpenSSL in use was built to look goes first: on its own
    // system that is the right store, and elsewhere it is simply not there.
    const std::string builtin = X509_get_default_cert_file();
    // The check avoids listing the same path twice when OpenSSL's default is already among the
    // known bundles. An empty default is never added.
    bool listed = false;
    for (const std::string& b : bundles) listed = listed || b == builtin;
    if (!builtin.empty() && !listed) bundles.insert(bundles.begin(), builtin);
    return bundles;
}

TrustStoreSearch system_trust_store_search() {
    TrustStoreSearch search;
    // OpenSSL supplies the variable names, so whichever variables it reads itself are the ones
    // consulted here.
    search.cert_file_env = env_or_empty(X509_get_default_cert_file_env());
    search.cert_dir_env = env_or_empty(X509_get_default_cert_dir_env());
    search.bundles = system_ca_bundles();
    return search;
}

TrustStore find_trust_store(const TrustStoreSearch& search) {
    if (!search.cert_file_env.empty() || !search.cert_dir_env.empty()) return from_environment(search);
    TrustStore store;
    for (const std::string& candidate : search.bundles) {
        if (is_nonempty_file(search.root + candidate)) {
            store.file = candidate;
            return store;
        }
    }
    std::string looked;
    // Builds a comma-separated list of every candidate for the error message, in search order.
    for (const std::string& candidate : search.bundles) looked += (looked.empty() ? "" : ", ") + candidate;
    store.error = "no CA bundle found (SSL_CERT_FILE and SSL_CERT_DIR are not set, and none of " + looked +
                  " exists)" + kAdvice;
    return store;
}

}  // namespace net
}  // namespace Quorvane
