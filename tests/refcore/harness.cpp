#include "harness.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "os/process.h"

namespace varnix::refcore_testing {
namespace {

constexpr std::chrono::seconds kStartTimeout{10};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

RefCore::RefCore(const std::string& profile, const std::vector<std::string>& env) {
  testing::WriteFile(dir_ / "config.yaml", profile);
  process_ = std::make_unique<testing::Child>(
      REFCORE_BIN,
      std::vector<std::string>{"-m", "-d", dir_.path().string(), "-f",
                               (dir_ / "config.yaml").string(), "-ext-ctl", "127.0.0.1:0",
                               "-secret", kSecret},
      env);
  const std::string ready = "RESTful API listening at: 127.0.0.1:";
  while (auto line = process_->ReadLine(kStartTimeout)) {
    if (auto at = line->find(ready); at != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at + ready.size())));
      break;
    }
  }
  if (port_ == 0) throw std::runtime_error("the reference core did not start its controller");
  client_ = std::make_unique<http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(10), .no_proxy = true});
}

http::Response RefCore::Call(const std::string& method, const std::string& path,
                             const std::string& body,
                             std::optional<std::string> authorization) const {
  http::Request request{.method = method, .url = Url(path), .body = body};
  request.headers.emplace_back("Authorization",
                               authorization.value_or(std::string("Bearer ") + kSecret));
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  auto response = client_->Do(request);
  if (!response) throw std::runtime_error("controller call failed: " + response.error().Text());
  return *response;
}

nlohmann::json RefCore::Json(const std::string& path) const {
  auto response = Call("GET", path);
  EXPECT_EQ(response.status, 200) << path << ": " << response.body;
  return nlohmann::json::parse(response.body);
}

std::uint16_t RefCore::OpenMixedPort() const {
  auto port = os::PickPort();
  auto response = Call("PATCH", "/configs", nlohmann::json{{"mixed-port", port}}.dump());
  EXPECT_EQ(response.status, 204) << response.body;
  return port;
}

std::string RefCore::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

TargetServer::TargetServer() {
  auto server = api::HttpServer::ListenTcp("127.0.0.1", 0, [](api::Request request) {
    return api::Response{.status = 200,
                         .headers = {{"Content-Type", "text/plain"}},
                         .body = "target says " + std::string(request.Path())};
  });
  if (!server) throw std::runtime_error(server.error().Text());
  server_ = std::move(*server);
  serving_ = std::thread([this] { server_->Serve(); });
}

TargetServer::~TargetServer() {
  server_->Stop();
  serving_.join();
}

std::string TargetServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::optional<std::string> FetchThrough(std::uint16_t port, ProxyKind kind,
                                        const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string scheme = kind == ProxyKind::kSocks5 ? "socks5h://" : "http://";
  std::string proxy = scheme + "127.0.0.1:" + std::to_string(port);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPPROXYTUNNEL, kind == ProxyKind::kHttpConnect ? 1L : 0L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return body;
}

}  // namespace varnix::refcore_testing
