/*
 * Answers page requests from an asset tree that is re-rooted once, at construction, at the folder
 * holding the index page. If that folder cannot be found, the server keeps the error and gives it
 * to each request. Otherwise Serve decodes and cleans the path and lets serveFSFile look it up,
 * trying the index page when nothing is there. A malformed escape becomes a 400 and other lookup
 * failures a 500. Serving changes no state of the server.
 */
#include "window/asset_server.h"

#include <iostream>
#include <vector>

#include "window/mimetype.h"
#include "window/serve_content.h"

namespace varnix::window {
namespace {

constexpr std::string_view kIndexHtml = "index.html";
// How much of the start of a file GetMimetype gets to see besides its name.
constexpr size_t kSniffBytes = 512;
constexpr const char* kFolderWithoutSlash =
    "a directory has been requested without a trailing slash, please add a trailing slash to your "
    "request";
constexpr const char* kFileWithSlash =
    "a file has been requested with a trailing slash, please remove the trailing slash from your "
    "request";

// The root "." adds no prefix, because the tree refuses paths such as "./index.html".
std::string JoinPath(std::string_view folder, std::string_view name) {
  return folder == "." ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

// Every path of the tree under `folder`, depth first, entries in lexical order.
void Walk(const AssetTree& tree, const std::string& folder, std::vector<std::string>& paths) {
  for (const auto& entry : tree.ReadDir(folder)) {
    auto path = JoinPath(folder, entry.name);
    paths.push_back(path);
    if (entry.folder) Walk(tree, path, paths);
  }
}

// The decoded path of a request target (without its query); fails on a malformed escape.
errors::Result<std::string> UrlPath(const api::Request& request) {
  auto raw = request.Path();
  std::string decoded;
  // One pass, so nothing is decoded twice: "%2541" gives "%41", not "A". A "+" stays as it is.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    auto hex = raw.substr(i + 1, 2);
    unsigned value = 0;
    // Near the end of the path hex may be shorter than two characters, as in "%4". The digit test
    // must precede stoi, which would accept a sign or a space and throws when it finds no digits.
    bool valid = hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
                 std::isxdigit(static_cast<unsigned char>(hex[1]));
    if (!valid) return errors::Fail("invalid URL escape " + errors::Quote(raw.substr(i, 3)));
    value = static_cast<unsigned>(std::stoi(std::string(hex), nullptr, 16));
    decoded += static_cast<char>(value);
    i += 2;
  }
  return decoded;
}

}  // namespace

// Matches by text suffix, not by path element. For "index.html" with "dist/index.html" and
// "dist/help/index.html" the shorter path wins and the result is "dist/". Between equal lengths
// the first in walk order stays.
errors::Result<std::string> findPathToFile(const AssetTree& tree, std::string_view name) {
  if (tree.Open(name)) return ".";
  std::vector<std::string> paths;
  Walk(tree, ".", paths);
  const std::string* shortest = nullptr;
  for (const auto& path : paths) {
    if (path.ends_with(name) && (shortest == nullptr || path.size() < shortest->size())) {
      shortest = &path;
    }
  }
  if (shortest == nullptr) {
    return std::unexpected(errors::Error::Wrap(name, errors::Error(std::string(kNotExist))));
  }
  auto slash = shortest->rfind('/');
  return slash == std::string::npos ? std::string() : shortest->substr(0, slash + 1);
}

// Follows folders that are alone in their parent: with "dist/a.css" and "dist/js/b.js" it stops at
// "dist", which has two entries. An empty tree gives ".".
errors::Result<std::string> findEmbedRootPath(const AssetTree& tree) {
  std::string folder = ".";
  while (true) {
    auto entries = tree.ReadDir(folder);
    if (entries.size() != 1 || !entries.front().folder) return folder;
    folder = JoinPath(folder, entries.front().name);
  }
}

assetFileServer newAssetFileServerFS(const AssetTree& tree) {
  auto found = findPathToFile(tree, kIndexHtml);
  // CleanPath turns "dist/" into "dist" and "" into ".", the forms Sub expects, as Sub adds the
  // slash itself.
  if (found) return assetFileServer(tree.Sub(CleanPath(*found)), std::nullopt);
  if (!IsNotExist(found.error())) return assetFileServer(tree, found.error());
  std::string text = "no index.html could be found in the asset tree";
  if (auto root = findEmbedRootPath(tree)) {
    text += ", please make sure the embedded directory '" + *root +
            "' is correct and contains your assets";
  }
  return assetFileServer(tree, errors::Error(text));
}

api::Response assetFileServer::Serve(const api::Request& request) const {
  api::Response response;
  response.written = false;
  if (err_) {
    WriteError(response, 500, err_->Text());
    return response;
  }
  auto url_path = UrlPath(request);
  if (!url_path) {
    WriteError(response, 400, url_path.error().Text());
    return response;
  }
  std::string_view relative = *url_path;
  if (relative.starts_with('/')) relative.remove_prefix(1);
  // "/" cleans to ".", the root folder, and so serves its index page. A path that climbs out, such
  // as "/../x", stays "../x", is refused as an invalid argument and ends as a 500, not as the
  // index page.
  auto served = serveFSFile(request, response, CleanPath(relative));
  if (!served && IsNotExist(served.error())) {
    // The second attempt starts from a fresh response, so nothing set by the first can carry over.
    response = api::Response{.written = false};
    served = serveFSFile(request, response, kIndexHtml);
    if (!served) {
      std::cerr << served.error().Text() << "\n";
      return api::Response{.written = false};
    }
  }
  if (!served) WriteError(response, 500, served.error().Text());
  return response;
}

errors::Status assetFileServer::serveFSFile(const api::Request& request, api::Response& response,
                                            std::string_view path) const {
  auto entry = fs_.Open(path);
  if (!entry) return std::unexpected(entry.error());
  // Taken from the request and not from path, where cleaning has already dropped a trailing slash.
  auto url_path = request.Path();
  bool trailing_slash = url_path.empty() || url_path.ends_with('/');
  // The file served: a folder serves its index page, whose name then gives the content type.
  std::string file_path(path);
  if (entry->folder) {
    if (!trailing_slash) return errors::Fail(kFolderWithoutSlash);
    file_path = JoinPath(path, kIndexHtml);
    entry = fs_.Open(file_path);
    if (!entry) return std::unexpected(entry.error());
  } else if (trailing_slash && path != kIndexHtml) {
    return errors::Fail(kFileWithSlash);
  }
  const auto& file = *entry->file;
  // A content type already present is kept. The guess uses file_path, so a folder is typed by its
  // index page.
  if (!api::FindHeader(response.headers, "Content-Type")) {
    auto type = GetMimetype(file_path, file.data.substr(0, kSniffBytes));
    if (!type.empty()) response.headers.emplace_back("Content-Type", std::move(type));
  }
  ServeContent(request, response, file.data, file.modified);
  return {};
}

}  // namespace varnix::window
