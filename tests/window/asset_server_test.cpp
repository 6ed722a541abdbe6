// The page's file server over in-memory trees: paths, content types, conditional and range
// requests, the fallback to index.html, and paths that try to leave the tree.
#include "window/asset_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/mimetype.h"

namespace varnix::window {
namespace {

// Builds small file trees in memory, puts a file server over them and compares whole responses,
// including error texts. Most requests go to one shared tree whose index.html lies in "dist", so
// that folder is the root the request paths start from. The later tests use trees of other shapes
// to check how that root is found, and the path helpers are tested on their own. The shared files
// carry one fixed modification time, which the date conditions are measured against.
constexpr std::int64_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kIndex = "<!doctype html><html><head></head><body>page</body></html>";
const std::string kScript = "console.log('page')\n";
const std::string kStyle = "body { margin: 0 }\n";
const std::string kLicence = "Permission is hereby granted, free of charge, to any person\n";

// Eight signature bytes are followed by 292 counting bytes, 300 in all. The run restarts at 251
// rather than 256, and neighbouring bytes differ, so a range that is off by one gives a different
// body.
std::string Png() {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; png.size() < 300; ++i) png += static_cast<char>(i % 251);
  return png;
}
const std::string kPng = Png();

// The strings above are built at start-up in the order they are written, so this table has to stay
// below them.
const EmbeddedFile kDist[] = {
    {"dist/assets/LICENSE", kLicence, kModified}, {"dist/assets/appicon.png", kPng, kModified},
    {"dist/assets/index.js", kScript, kModified}, {"dist/assets/style.css", kStyle, kModified},
    {"dist/index.html", kIndex, kModified},
};

api::Response Get(const assetFileServer& server, std::string target, api::Headers headers = {},
                  std::string method = "GET") {
  return server.Serve(
      {.method = std::move(method), .target = std::move(target), .headers = std::move(headers)});
}

std::string Header(const api::Response& response, std::string_view name) {
  // The marker tells a missing header from one that is present but empty.
  return std::string(api::FindHeader(response.headers, name).value_or("<none>"));
}

TEST(AssetServer, ServesFilesFromTheFolderThatHoldsIndexHtml) {
  auto server = newAssetFileServerFS(AssetTree(kDist));
  struct Case {
    const char* target;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      // the folder with a trailing slash: its index.html, typed by that name
      {"/", 200, "text/html; charset=utf-8", kIndex},
      {"/index.html", 200, "text/html; charset=utf-8", kIndex},
      {"/assets/index.js", 200, "text/javascript; charset=utf-8", kScript},
      {"/assets/index.js?v=2", 200, "text/javascript; charset=utf-8", kScript},
      {"/assets/style.css", 200, "text/css; charset=utf-8", kStyle},
      {"/assets/appicon.png", 200, "image/png", kPng},
      // no such file: the page's own screen paths get index.html
      {"/dashboard", 200, "text/html; charset=utf-8", kIndex},
      {"/assets/missing.css", 200, "text/html; charset=utf-8", kIndex},
      {"/assets/", 200, "text/html; charset=utf-8", kIndex},  // a folder without index.html
      {"/assets/../index.html", 200, "text/html; charset=utf-8", kIndex},
      {"/assets", 500, "text/plain; charset=utf-8",
       "a directory has been requested without a trailing slash, please add a trailing slash to "
       "your request\n"},
      {"/assets/style.css/", 500, "text/plain; charset=utf-8",
       "a file has been requested with a trailing slash, please remove the trailing slash from "
       "your request\n"},
  };
  for (const auto& c : cases) {
    auto response = Get(server, c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(Header(response, "Content-Type"), c.type) << c.target;
    }
    // Error answers are plain text made on the spot, so the file headers are expected just for
    // served files.
    if (c.status == 200) {
      EXPECT_EQ(Header(response, "Content-Length"), std::to_string(c.body.size())) << c.target;
      EXPECT_EQ(Header(response, "Accept-Ranges"), "bytes") << c.target;
      EXPECT_EQ(Header(response, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT") << c.target;
    }
  }
}

// Paths are decoded first and cleaned second, and what still points upwards is refused:
// "/assets/../../index.html" becomes "../index.html". A single leading slash is removed, so
// "//etc/passwd" stays absolute and is refused as well. "../dist/index.html" would lead back to a
// real file but gets no exception. A broken escape fails while decoding, hence 400 instead of 500.
TEST(AssetServer, PathsOutsideTheTreeServeNothing) {
  auto server = newAssetFileServerFS(AssetTree(kDist));
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/../etc/passwd", 500, "open ../etc/passwd: invalid argument\n"},
      {"/../../../../etc/passwd", 500, "open ../../../../etc/passwd: invalid argument\n"},
      {"/%2e%2e/%2e%2e/etc/passwd", 500, "open ../../etc/passwd: invalid argument\n"},
      {"/..%2fdist%2findex.html", 500, "open ../dist/index.html: invalid argument\n"},
      {"/assets/../../index.html", 500, "open ../index.html: invalid argument\n"},
      {"//etc/passwd", 500, "open /etc/passwd: invalid argument\n"},
      {"/%zz", 400, "invalid URL escape \"%zz\"\n"},
  };
  for (const auto& c : cases) {
    auto response = Get(server, c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    EXPECT_EQ(Header(response, "Content-Type"), "text/plain; charset=utf-8") << c.target;
  }
  // A path that merely names a folder above the served one stays inside the tree.
  EXPECT_EQ(Get(server, "/dist/index.html").body, kIndex);
}

TEST(AssetServer, RangeRequests) {
  auto server = newAssetFileServerFS(AssetTree(kDist));
  auto size = std::to_string(kPng.size());
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=0-99", 206, kPng.substr(0, 100), "bytes 0-99/" + size},
      {"bytes=290-", 206, kPng.substr(290), "bytes 290-299/" + size},
      {"bytes=-10", 206, kPng.substr(290), "bytes 290-299/" + size},
      {"bytes=250-1000", 206, kPng.substr(250), "bytes 250-299/" + size},
      {"bytes=300-", 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {"bytes=5-1", 416, "invalid range\n", "<none>"},
      {"items=0-1", 416, "invalid range\n", "<none>"},
      {"bytes=0-299,0-299", 200, kPng, "<none>"},  // more bytes than the file: the whole file
  };
  for (const auto& c : cases) {
    auto response = Get(server, "/assets/appicon.png", {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
    EXPECT_EQ(Header(response, "Content-Range"), c.content_range) << c.range;
  }
  auto multi = Get(server, "/assets/appicon.png", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(multi.status, 206);
  auto type = Header(multi, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The server chooses the boundary, so it is read from the header before the expected body can be
  // put together.
  auto boundary = type.substr(type.find('=') + 1);
  // Each part repeats the file's type and its own range. The closing boundary ends with two
  // dashes, and a wrong line break anywhere would fail the comparison.
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/" + size +
                            "\r\nContent-Type: image/png\r\n\r\n" + kPng.substr(0, 2) + "\r\n--" +
                            boundary + "\r\nContent-Range: bytes 4-5/" + size +
                            "\r\nContent-Type: image/png\r\n\r\n" + kPng.substr(4, 2) + "\r\n--" +
                            boundary + "--\r\n");
}

// Dates count in whole seconds: an equal time means unchanged, while one second earlier means
// modified. The three spellings of the same moment are the date forms HTTP accepts, and an
// unreadable date is ignored. A matching If-None-Match gives 304 for GET but 412 for POST.
// If-Range honours the range for an equal date and otherwise sends the whole file; bytes 0-6 are
// "console".
TEST(AssetServer, ConditionalRequests) {
  auto server = newAssetFileServerFS(AssetTree(kDist));
  const char* same = "Tue, 14 Nov 2023 22:13:20 GMT";
  const char* earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    api::Headers headers;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {{{"If-Modified-Since", same}}, "GET", 304, ""},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, "GET", 304, ""},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, "GET", 304, ""},
      {{{"If-Modified-Since", earlier}}, "GET", 200, kScript},
      {{{"If-Modified-Since", "not a date"}}, "GET", 200, kScript},
      {{{"If-None-Match", "*"}}, "GET", 304, ""},
      {{{"If-None-Match", "\"v1\""}}, "GET", 200, kScript},
      {{{"If-None-Match", "*"}}, "POST", 412, ""},
      {{{"If-Match", "\"v1\""}}, "GET", 412, ""},
      {{{"If-Match", "*"}}, "GET", 200, kScript},
      {{{"If-Unmodified-Since", earlier}}, "GET", 412, ""},
      {{{"If-Unmodified-Since", same}}, "GET", 200, kScript},
      {{{"Range", "bytes=0-6"}, {"If-Range", same}}, "GET", 206, kScript.substr(0, 7)},
      {{{"Range", "bytes=0-6"}, {"If-Range", earlier}}, "GET", 200, kScript},
      {{{"Range", "bytes=0-6"}, {"If-Range", "\"v1\""}}, "GET", 200, kScript},
      {{}, "HEAD", 200, ""},
  };
  for (const auto& c : cases) {
    auto response = Get(server, "/assets/index.js", c.headers, c.method);
    // Names the method and the first header, so a failing case can be told from the others.
    auto label = c.method + (c.headers.empty() ? "" : " " + c.headers.front().first);
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(response.body, c.body) << label;
    // A 304 has no body, so it must not describe one with a content type.
    if (c.status == 304) {
      EXPECT_EQ(Header(response, "Content-Type"), "<none>") << label;
    }
  }
  // HEAD leaves out the body but still announces the 20 bytes a GET would send.
  auto head = Get(server, "/assets/index.js", {}, "HEAD");
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(kScript.size()));
}

// LICENSE has no extension to go by, so its type comes from its bytes. The last check calls
// GetMimetype directly with PNG data under the same path, and still gets the text type. The memory
// therefore belongs to the path and not to one server, so a test that reuses a path with other
// content can get the earlier type.
TEST(AssetServer, FilesWithoutExtensionAreSniffedAndTheTypeIsKept) {
  auto server = newAssetFileServerFS(AssetTree(kDist));
  auto licence = Get(server, "/assets/LICENSE");
  EXPECT_EQ(licence.status, 200);
  EXPECT_EQ(Header(licence, "Content-Type"), "text/plain; charset=us-ascii");
  // The type found for a path stays with it, whatever bytes come later.
  EXPECT_EQ(GetMimetype("assets/LICENSE", kPng), "text/plain; charset=us-ascii");
}

TEST(AssetServer, TreesWithIndexHtmlAtTheTopOrDeeper) {
  const std::string top = "top", nested = "nested";
  // An index.html at the top makes the whole tree the root, and the one in "dist" is then an
  // ordinary file.
  const EmbeddedFile at_top[] = {{"index.html", top}, {"dist/index.html", nested}};
  EXPECT_EQ(Get(newAssetFileServerFS(AssetTree(at_top)), "/index.html").body, top);
  // The shortest path wins, so "app/dist" is not the root.
  const EmbeddedFile deeper[] = {{"app/dist/index.html", nested}, {"app/index.html", top}};
  EXPECT_EQ(Get(newAssetFileServerFS(AssetTree(deeper)), "/index.html").body, top);
  // Request paths start below the chosen "app" folder, so the deeper page is still reachable from
  // there.
  EXPECT_EQ(Get(newAssetFileServerFS(AssetTree(deeper)), "/dist/index.html").body, nested);
}

// Making the server does not fail here. The error is kept for the requests, so even a script that
// exists in the tree is answered with the build message.
TEST(AssetServer, TreeWithoutIndexHtmlAnswersEveryRequestWithTheBuildError) {
  const std::string script = "x";
  const EmbeddedFile no_index[] = {{"dist/assets/index.js", script}};
  auto server = newAssetFileServerFS(AssetTree(no_index));
  for (const char* target : {"/", "/assets/index.js", "/dashboard"}) {
    auto response = Get(server, target);
    EXPECT_EQ(response.status, 500) << target;
    EXPECT_EQ(response.body,
              "no index.html could be found in the asset tree, please make sure the embedded "
              "directory 'dist/assets' is correct and contains your assets\n")
        << target;
  }
}

// The result is the folder with its trailing slash, or "." for the top. The shortest path wins,
// and among equal lengths the first one walked, so "a/" comes before "z/". Walking visits folder
// "x" before "x.y", although sorting the full paths as text would put "x.y/index.html" first,
// since a dot sorts before a slash.
TEST(AssetServer, FindPathToFile) {
  const std::string x = "x";
  struct Case {
    std::vector<EmbeddedFile> files;
    std::string found;  // "error: ..." for a failure
  } cases[] = {
      {{{"index.html", x}, {"a/index.html", x}}, "."},
      {{{"dist/index.html", x}}, "dist/"},
      {{{"b/c/index.html", x}, {"a/index.html", x}, {"z/index.html", x}}, "a/"},
      {{{"web/myindex.html", x}}, "web/"},                       // a plain suffix test
      {{{"x/y/index.html", x}, {"x.y/index.html", x}}, "x/y/"},  // walked folder by folder
      {{{"dist/app.js", x}}, "error: index.html: file does not exist"},
  };
  for (const auto& c : cases) {
    auto found = findPathToFile(AssetTree(c.files), "index.html");
    EXPECT_EQ(found ? *found : "error: " + found.error().Text(), c.found) << c.found;
  }
  const EmbeddedFile chain[] = {{"a/b/c/one.js", x}, {"a/b/c/two.js", x}};
  // The root moves down while a folder holds nothing but one subfolder. It stops at "a/b/c", which
  // holds files, and stays at the top when there are two folders to choose from.
  EXPECT_EQ(*findEmbedRootPath(AssetTree(chain)), "a/b/c");
  const EmbeddedFile spread[] = {{"a/one.js", x}, {"b/two.js", x}};
  EXPECT_EQ(*findEmbedRootPath(AssetTree(spread)), ".");
}

// Cleaning resolves ".." as far as the path allows and keeps what is left over, so "a/../../b"
// becomes "../b" and is then invalid. In an absolute path the extra ".." vanishes at the root, but
// "/a" is still invalid because of its leading slash. An empty path becomes ".", which is valid.
TEST(AssetTree, CleanPathAndValidPath) {
  struct Case {
    const char* path;
    const char* cleaned;
    bool valid_after_cleaning;
  } cases[] = {
      {"", ".", true},           {"a//b/", "a/b", true},  {"a/./b/.", "a/b", true},
      {"a/b/../c", "a/c", true}, {"../a", "../a", false}, {"a/../../b", "../b", false},
      {"/../a", "/a", false},    {"..", "..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.cleaned) << c.path;
    EXPECT_EQ(IsValidPath(CleanPath(c.path)), c.valid_after_cleaning) << c.path;
  }
}

}  // namespace
}  // namespace varnix::window
