// Which request targets the web root serves: regular files inside it only,
// whatever the encoding, the dots or the symlinks say.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/exceptions.hpp"
#include "net/static_files.hpp"

namespace Quorvane {
namespace net {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// base/secret.txt beside the root base/www, which holds files, a
// subdirectory and symlinks pointing inside and outside.
class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvane-www-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        root = base / "www";
        fs::create_directories(root / "sub");
        fs::create_directories(root / "empty");
        write(base / "secret.txt", "secret");
        write(root / "index.html", "<p>index</p>");
        write(root / "app.js", "export {}");
        write(root / "sub" / "b.txt", "bee");
        write(root / "sub" / "index.html", "sub index");
        fs::create_symlink(root / "app.js", root / "link_in.js");
        fs::create_symlink(base / "secret.txt", root / "link_out.txt");
        fs::create_symlink(base, root / "dir_out");
    }
    void TearDown() override { fs::remove_all(base); }

    fs::path base;
    fs::path root;
};

TEST_F(StaticFilesTest, ServesOnlyRegularFilesInsideTheRoot) {
    const StaticFiles files(root.string());
    struct Case {
        const char* target;
        const char* body;  // nullptr: refused
    };
    const Case cases[] = {
        {"/app.js", "export {}"},
        {"/", "<p>index</p>"},
        {"/sub/b.txt", "bee"},
        {"/sub/", "sub index"},
        {"/sub/%62.txt", "bee"},              // encoded letters are fine
        {"/app.js?v=2#top", "export {}"},     // query and fragment are not part of the path
        {"//sub//b.txt", "bee"},              // empty segments collapse
        {"/link_in.js", "export {}"},         // a symlink that stays inside
        {"/sub", nullptr},                    // a directory is not listed
        {"/empty/", nullptr},                 // nor is one without index.html
        {"/missing.html", nullptr},
        {"/../secret.txt", nullptr},
        {"/sub/../app.js", nullptr},          // ".." is refused even when it stays inside
        {"/./app.js", nullptr},
        {"/%2e%2e/secret.txt", nullptr},
        {"/%2E%2E/secret.txt", nullptr},
        {"/sub/%2e%2e%2f%2e%2e%2fsecret.txt", nullptr},
        {"/..%2fsecret.txt", nullptr},
        {"/link_out.txt", nullptr},           // a symlink leading out
        {"/dir_out/secret.txt", nullptr},     // through a directory symlink leading out
        {"/sub\\..\\..\\secret.txt", nullptr},
        {"/app%00.js", nullptr},
        {"/app%zz.js", nullptr},
        {"/app.js%", nullptr},
        {"app.js", nullptr},                  // not an origin-form target
        {"", nullptr},
        {"http://host/app.js", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const StaticResponse r = files.respond("GET", c.target);
        if (c.body) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, c.body);
        } else {
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "Not found\n");
        }
    }
}

TEST_F(StaticFilesTest, OnlyGetServesAndTypesFollowTheExtension) {
    const StaticFiles files(root.string());
    EXPECT_EQ(files.respond("POST", "/app.js").status, 404);
    EXPECT_EQ(files.respond("PUT", "/app.js").status, 404);
    EXPECT_EQ(files.respond("GET", "/app.js").content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(files.respond("GET", "/").content_type, "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/x/archive.tar.gz"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/dir.js/file"), "application/octet-stream");
}

TEST_F(StaticFilesTest, TheRootMustBeADirectory) {
    EXPECT_THROW(StaticFiles((root / "app.js").string()), InvalidArgument);
    EXPECT_THROW(StaticFiles((base / "nowhere").string()), InvalidArgument);
    // A root given through a symlink or with a trailing slash is the same root.
    fs::create_symlink(root, base / "www_link");
    EXPECT_EQ(StaticFiles((base / "www_link").string() + "/").respond("GET", "/app.js").status, 200);
}

TEST(PercentDecodeTest, DecodesEscapesAndRefusesBrokenOnes) {
    EXPECT_EQ(percent_decode("/a%20b%2Fc"), std::optional<std::string>("/a b/c"));
    EXPECT_EQ(percent_decode("/plain"), std::optional<std::string>("/plain"));
    EXPECT_FALSE(percent_decode("/%4"));
    EXPECT_FALSE(percent_decode("/%g0"));
    EXPECT_FALSE(percent_decode("/%00"));
}

}  // namespace
}  // namespace net
}  // namespace Quorvane
