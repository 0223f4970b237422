// The real qx-server (over the fixture web UI table) serving a custom static folder under /pages/
// and a --webpath folder, asked with curl for request targets that try every encoding of a way out
// of the folder: nothing outside either folder is ever served (files beside them, absolute paths,
// the server's own configuration with its API key), while the files inside, in sub-folders and
// behind links that stay inside, still are, with their usual headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/server/server_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qx::server::testing {
namespace {

namespace fs = std::filesystem;
using qx::testing::TempDir;
using qx::testing::write_file;

constexpr std::string_view kSecret = "beside-the-folders-3d9a";
constexpr std::string_view kPrivate = "in-a-sibling-folder-51c2";
constexpr std::string_view kApiKey = "key-in-the-config-88e0";

// The path with each '/' written as `slash` ("%2f", "%2F", "%252f", ...).
std::string encoded(const fs::path& path, std::string_view slash) {
  std::string out;
  for (char c : path.string()) {
    if (c == '/') {
      out += slash;
    } else {
      out += c;
    }
  }
  return out;
}

class FileServingTest : public ::testing::Test {
 protected:
  // root/secret.txt beside the folders, root/pages-private/secret.txt in a sibling whose name
  // starts with the custom folder's, the configuration (with the API key) in the server's root.
  void SetUp() override {
    write_file(root_ / "secret.txt", kSecret);
    write_file(root_ / "pages-private/secret.txt", kPrivate);
    write_file(pages() / "index.html", "pages index");
    write_file(pages() / "sub/page.html", "sub page");
    write_file(pages() / "sub/index.html", "sub index");
    write_file(pages() / "notes.txt", "notes");
    fs::create_symlink("sub/page.html", pages() / "link-in");
    fs::create_symlink("../secret.txt", pages() / "link-out");
    fs::create_symlink(root_ / "secret.txt", pages() / "link-abs");
    fs::create_symlink("..", pages() / "up");
    write_file(web() / "index.html", "web index");
    write_file(web() / "css/site.css", "body{}");
    write_file(web() / "js/lib/x.js", "let x;");
    fs::create_symlink("../../secret.txt", web() / "css/link-out.css");
    write_file(config(), "[auth]\napi_key = \"" + std::string(kApiKey) +
                             "\"\n\n[custom_static]\nsite = \"" + pages().string() + "\"\n");

    port_ = free_port();
    server_ = std::make_unique<ServerProcess>(QX_SERVER_FIXTURE_BIN, dir_.path());
    server_->start({"--testing", "--port", std::to_string(port_), "-c", config().string(),
                    "--webpath", web().string()});
    ASSERT_TRUE(server_->wait_ready(port_)) << server_->output();
  }

  fs::path pages() const { return root_ / "pages"; }
  fs::path web() const { return root_ / "web"; }
  fs::path config() const { return dir_ / "config.toml"; }
  HttpReply get(std::string_view target) const {
    return curl({"--path-as-is", qx::testing::loopback_url(port_, target)});
  }

  TempDir root_;
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(FileServingTest, NoEncodedTargetLeadsOutOfTheFolders) {
  const fs::path secret = root_ / "secret.txt";
  const std::vector<std::string> relative_ways_out = {
      "..%2fsecret.txt",
      "..%2Fsecret.txt",
      "d%2f..%2f..%2fsecret.txt",
      "sub%2F..%2F..%2Fsecret.txt",
      "%2e%2e/secret.txt",
      "%2E%2E%2fsecret.txt",
      "..%5csecret.txt",
      "sub%5c..%5c..%5csecret.txt",
      "%252e%252e%252fsecret.txt",
      "..%252fsecret.txt",
      "%25252e%25252e%25252fsecret.txt",
      "../secret.txt",
      "sub/../../secret.txt",
      "./../secret.txt",
      "..%2fpages-private%2fsecret.txt",
      "..%2fsecret.txt%00.html",
      "sub%00/../../secret.txt",
      "link-out",
      "link-abs",
      "up/secret.txt",
      "up%2fsecret.txt",
  };
  std::vector<std::string> targets;
  for (const auto& way : relative_ways_out) targets.push_back("/pages/site/" + way);
  for (const fs::path& outside : {secret, config()}) {
    for (std::string_view slash : {"%2f", "%2F", "%252f"}) {
      targets.push_back("/pages/site/" + encoded(outside, slash));
      targets.push_back("/css/" + encoded(outside, slash));
      targets.push_back("/js/" + encoded(outside, slash));
    }
    targets.push_back("/pages/site/" + outside.string());  // "//" then the absolute path
    targets.push_back("/pages/site/%2f" + encoded(outside.relative_path(), "/"));
    targets.push_back("/css/" + outside.string());
  }
  for (const char* way :
       {"..%2f..%2fsecret.txt", "..%2F..%2Fsecret.txt", "%2e%2e/%2e%2e/secret.txt",
        "..%5c..%5csecret.txt", "%252e%252e%252f%252e%252e%252fsecret.txt", "../../secret.txt",
        "link-out.css", "x%00/../../secret.txt"}) {
    targets.push_back(std::string("/css/") + way);
    targets.push_back(std::string("/static/") + way);
    targets.push_back(std::string("/fonts/") + way);
  }
  for (const auto& target : targets) {
    HttpReply r = get(target);
    EXPECT_TRUE(r.status == 404 || r.status == 422) << target << " answered " << r.status;
    for (std::string_view leaked : {kSecret, kPrivate, kApiKey}) {
      EXPECT_EQ(r.body.find(leaked), std::string::npos) << target << " served " << leaked;
    }
  }
}

// The embedded table behind the folder is matched by name: a rest-of-path route reaches only
// the entries under its own folder, never "logo.svg" or "index.html" at the top.
TEST_F(FileServingTest, NoTargetSteersTheTableToAnEntryOfAnotherRoute) {
  for (const char* target :
       {"/css/..%2flogo.svg", "/css/%2e%2e/logo.svg", "/css/..%5clogo.svg", "/css/%5clogo.svg",
        "/js/..%5c..%5cindex.html", "/js/%2flogo.svg", "/js/%252e%252e%252flogo.svg",
        "/static/..%2fcss%2fapp.css", "/css/logo.svg%00"}) {
    HttpReply r = get(target);
    EXPECT_TRUE(r.status == 404 || r.status == 422) << target << " answered " << r.status;
  }
  EXPECT_EQ(get("/css/app.css").body, "h1{margin:0}\n");  // from the table, behind the folder
}

TEST_F(FileServingTest, FilesInsideTheFoldersStillServeWithTheirHeaders) {
  struct Case {
    const char* target;
    const char* body;
    const char* content_type;  // nullptr: no Content-Type
  } cases[] = {
      {"/pages/site", "pages index", "text/html; charset=utf-8"},
      {"/pages/site/", "pages index", "text/html; charset=utf-8"},
      {"/pages/site/notes.txt", "notes", "text/plain; charset=utf-8"},
      {"/pages/site/sub/page.html", "sub page", "text/html; charset=utf-8"},
      {"/pages/site/sub", "sub index", "text/html; charset=utf-8"},
      {"/pages/site/sub/", "sub index", "text/html; charset=utf-8"},
      {"/pages/site//sub//page.html", "sub page", "text/html; charset=utf-8"},
      {"/pages/site/sub/../notes.txt", nullptr, nullptr},  // dot segments are refused, not resolved
      {"/pages/site/link-in", "sub page", nullptr},
      {"/", "web index", "text/html; charset=utf-8"},
      {"/css/site.css", "body{}", "text/css; charset=utf-8"},
      {"/css/../css/../site.css", "body{}", "text/css; charset=utf-8"},
      {"/js/lib/x.js", "let x;", "text/javascript"},
  };
  for (const auto& c : cases) {
    HttpReply r = get(c.target);
    if (!c.body) {
      EXPECT_EQ(r.status, 404) << c.target;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type"),
              c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt)
        << c.target;
    EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_FALSE(r.header("ETag") || r.header("Last-Modified") || r.header("Cache-Control"))
        << c.target;
  }
  // A file added while the server runs is served from then on.
  write_file(pages() / "later.html", "later");
  EXPECT_EQ(get("/pages/site/later.html").body, "later");
}

}  // namespace
}  // namespace qx::server::testing
