#pragma once
// Where a TLS client finds the certificates it trusts when it is given no CA
// file. The OpenSSL the client runs on may have been built for another
// distribution (a binary wheel carries its own copy), so its compiled-in
// default path is not enough: the bundles that the major distributions
// install are searched, after the SSL_CERT_FILE and SSL_CERT_DIR that a user
// sets to choose the trust store.
#include <string>
#include <vector>

namespace Quorvane {
namespace net {

// The CA bundle files searched when neither variable is set, in order: the
// linked OpenSSL's own default, then Debian/Ubuntu, RHEL/Fedora (two places),
// openSUSE and Alpine.
std::vector<std::string> system_ca_bundles();

struct TrustStoreSearch {
    std::string cert_file_env;  // SSL_CERT_FILE; empty when unset
    std::string cert_dir_env;   // SSL_CERT_DIR; empty when unset
    std::vector<std::string> bundles;  // candidate files, first found wins
    // Put in front of every path above before it is looked at; empty in use,
    // a scratch directory standing in for / in tests.
    std::string root;
};

// What to load: a PEM bundle file, a hashed certificate directory, or both.
// When neither is set, error says why, naming what was looked for.
struct TrustStore {
    std::string file;
    std::string dir;
    std::string error;
};

// The search from this process's environment and system_ca_bundles().
TrustStoreSearch system_trust_store_search();

// A variable that is set is the user's choice and is used alone: one naming
// nothing usable is reported rather than passed over for a bundle the user
// did not pick. Otherwise the first candidate that is a non-empty file wins.
TrustStore find_trust_store(const TrustStoreSearch& search);

}  // namespace net
}  // namespace Quorvane
