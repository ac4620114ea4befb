/*
 * Serves GET requests from one directory. The constructor turns the root into its real path once.
 * resolve maps a request target to a real path that must lie under that root. read_regular_file
 * loads the file, and content_type_for picks the media type. respond chains these steps and falls
 * back to the default StaticResponse, a 404, whenever any step yields nothing.
 */
#include "net/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>

#include "core/exceptions.hpp"

namespace Quorvane {
namespace net {

namespace {

// realpath resolves every symlink, "." and ".." and needs the path to exist, so a missing file
// gives nothing. The buffer is PATH_MAX long because realpath writes up to that many bytes into
// it.
std::optional<std::string> real_path(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

// Returns -1 for anything that is not a hex digit, which makes percent_decode reject the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a whole regular file through a descriptor opened without following
// a symlink, so a link swapped in after resolving is refused too.
std::optional<std::string> read_regular_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    // The type and size checks use fstat on the open descriptor, so they apply to the same file
    // that is then read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= StaticFiles::MAX_FILE_SIZE) {
        std::string body(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (done < body.size()) {
            const ssize_t n = ::read(fd, body.data() + done, body.size() - done);
            // A return of zero (end of file) or an error stops the loop, and the resize keeps only
            // the bytes that arrived, so a file that shrank is served shorter.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        body.resize(done);
        out = std::move(body);
    }
    ::close(fd);
    return out;
}

}  // namespace

// Decoding happens before resolve splits the path, so "/a%2Fb" becomes "/a/b" and "%2e%2e" becomes
// a ".." segment that is then refused. A trailing "%4" fails the i + 2 check.
std::optional<std::string> percent_decode(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            if (i + 2 >= path.size()) return std::nullopt;
            const int hi = hex_value(path[i + 1]);
            const int lo = hex_value(path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // A NUL is refused whether it was literal or escaped, since c_str would cut the path short
        // at it.
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

std::string content_type_for(const std::string& path) {
    static const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"}, {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"}, {"svg", "image/svg+xml"},
        {"png", "image/png"}, {"ico", "image/x-icon"}, {"wasm", "application/wasm"},
    };
    // A dot only counts when it comes after the last slash, so "/v1.2/file" gets octet-stream.
    // Lookup is case-sensitive: "INDEX.HTML" also gets octet-stream.
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        const auto found = types.find(path.substr(dot + 1));
        if (found != types.end()) return found->second;
    }
    return "application/octet-stream";
}

StaticFiles::StaticFiles(const std::string& root) {
    const auto real = real_path(root);
    struct stat st {};
    if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw InvalidArgument("Web root is not a directory: " + root);
    }
    root_ = *real;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::optional<std::string> StaticFiles::resolve(const std::string& target) const {
    // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the file
    // name.
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (path.empty() || path.front() != '/') return std::nullopt;
    const auto decoded = percent_decode(path);
    if (!decoded) return std::nullopt;
    std::string relative;
    std::size_t start = 1;
    while (start <= decoded->size()) {
        const auto end = std::min(decoded->find('/', start), decoded->size());
        const std::string segment = decoded->substr(start, end - start);
        if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos) return std::nullopt;
        if (!segment.empty()) relative += "/" + segment;
        start = end + 1;
    }
    if (decoded->back() == '/') relative += "/index.html";
    if (relative.empty()) return std::nullopt;
    const auto real = real_path(root_ + relative);
    // Containment after every symlink is resolved: the root itself is not a file.
    const std::string prefix = root_ == "/" ? "/" : root_ + "/";
    // The prefix ends in a slash, so a root "/srv/www" does not accept "/srv/www2/x".
    if (!real || real->compare(0, prefix.size(), prefix) != 0 || real->size() == prefix.size()) return std::nullopt;
    struct stat st {};
    // realpath's result holds no symlinks, so lstat here sees the file itself and rejects
    // directories, devices and sockets.
    if (::lstat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return real;
}

// Any method other than GET, including HEAD, gets the 404. The content type comes from the
// resolved path, so a symlink is typed by its target's extension.
StaticResponse StaticFiles::respond(const std::string& method, const std::string& target) const {
    StaticResponse response;
    if (method != "GET") return response;
    const auto path = resolve(target);
    if (!path) return response;
    auto body = read_regular_file(*path);
    if (!body) return response;
    response.status = 200;
    response.content_type = content_type_for(*path);
    response.body = std::move(*body);
    return response;
}

}  // namespace net
}  // namespace Quorvane
