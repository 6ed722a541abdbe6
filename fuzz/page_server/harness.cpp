// The page's file server: any target, method and conditional or range headers against a small
// tree of embedded files, answered as the window's web view would be.
#include <fuzzer/FuzzedDataProvider.h>

#include "window/asset_server.h"
#include "window/asset_tree.h"

namespace {

using namespace varnix;

const window::assetFileServer& Server() {
  static const window::EmbeddedFile files[] = {
      {"dist/index.html", "<!doctype html><title>page</title>", 1700000000},
      {"dist/assets/app.js", "console.log('page');\n", 1700000000},
      {"dist/assets/style.css", "body { margin: 0 }\n", 0},
      {"dist/assets/logo", "\x89PNG\r\n\x1a\n0000", 1700000100},
      {"dist/docs/index.html", "<p>docs</p>", 1700000200},
  };
  static const auto server = window::newAssetFileServerFS(window::AssetTree(files));
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  api::Request request;
  request.method = input.PickValueInArray({"GET", "HEAD", "POST"});
  request.target = input.ConsumeRandomLengthString(128);
  for (const char* name : {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                           "If-Unmodified-Since"}) {
    if (input.ConsumeBool())
      request.headers.emplace_back(name, input.ConsumeRandomLengthString(96));
  }
  auto response = Server().Serve(request);
  if (response.written && (response.status < 100 || response.status > 599)) __builtin_trap();
  return 0;
}
