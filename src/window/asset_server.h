// The page's file server: finds the folder of the tree that holds "index.html", serves files from
// it with their content types and the standard conditional and range handling, and answers paths
// that name no file with "index.html", so the page's own screen paths survive a reload.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "errors/errors.h"
#include "window/asset_tree.h"

namespace varnix::window {

class assetFileServer {
 public:
  // Serves one request; never fails (errors become 500 text answers).
  api::Response Serve(const api::Request& request) const;

 private:
  friend assetFileServer newAssetFileServerFS(const AssetTree& tree);
  assetFileServer(AssetTree fs, std::optional<errors::Error> err)
      : fs_(std::move(fs)), err_(std::move(err)) {}
  errors::Status serveFSFile(const api::Request& request, api::Response& response,
                             std::string_view path) const;

  AssetTree fs_;                      // rooted at the folder that holds "index.html"
  std::optional<errors::Error> err_;  // a build error, answered to every request
};

assetFileServer newAssetFileServerFS(const AssetTree& tree);

// The folder (ending with "/", "" at the top, "." when `name` is at the top) of the shortest path
// in the tree that ends with `name`; "<name>: file does not exist" when there is none.
errors::Result<std::string> findPathToFile(const AssetTree& tree, std::string_view name);
// The deepest folder reached from the top through folders with at most one entry.
errors::Result<std::string> findEmbedRootPath(const AssetTree& tree);

}  // namespace varnix::window
