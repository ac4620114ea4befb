#pragma once
// Plain HTTP GETs answered with the files under one directory, so a page and
// its scripts can come from the same port as the WebSocket endpoint.
//
// Only regular files inside the directory are served: a target is
// percent-decoded, any "." or ".." segment is refused, the path is resolved
// with realpath (symlinks included) and must stay inside the directory, and
// the file is opened without following a symlink. Directories are never
// listed (a target ending in "/" means its index.html). Everything else is 404.
#include <cstddef>
#include <optional>
#include <string>

namespace Quorvane {
namespace net {

struct StaticResponse {
    int status = 404;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body = "Not found\n";
};

class StaticFiles {
public:
    // Files larger than this are not served (a demo page needs far less).
    static constexpr std::size_t MAX_FILE_SIZE = 32u << 20;

    // Throws InvalidArgument "Web root is not a directory: " + root.
    explicit StaticFiles(const std::string& root);

    const std::string& root() const { return root_; }

    // The real path of the file a request target names, or nothing when it
    // is not a regular file inside the root.
    std::optional<std::string> resolve(const std::string& target) const;

    // The answer to one request; only GET serves files.
    StaticResponse respond(const std::string& method, const std::string& target) const;

private:
    std::string root_;  // real path, no trailing slash
};

// Percent-decodes a URL path; nothing for a malformed escape or a NUL byte.
std::optional<std::string> percent_decode(const std::string& path);

// The Content-Type for a file name, by its extension.
std::string content_type_for(const std::string& path);

}  // namespace net
}  // namespace Quorvane
