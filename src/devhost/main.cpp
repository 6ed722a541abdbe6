// varnix-devhost: a development tool that runs varnix's start-up without the window and serves the
// embedded page, the local API and the page runtime over HTTP on loopback (devhost_shell.h), so
// tests and a real browser can drive the page against the real backend.
//
//   varnix-devhost --listen 127.0.0.1:PORT     (PORT 0 picks a free port)
//
// Prints exactly one line, "http://127.0.0.1:PORT/", once it accepts connections; SIGTERM or
// SIGINT runs the shutdown steps and exits 0. Only loopback addresses are accepted.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "api/http_server.h"
#include "app/startup.h"
#include "devhost/devhost_shell.h"
#include "dns/client.h"
#include "logging/logging.h"
#include "os/signals.h"
#include "window/app_service.h"

namespace {

using namespace varnix;

constexpr const char* kUsage = "usage: varnix-devhost --listen 127.0.0.1:PORT\n";

struct ListenAddress {
  std::string host;  // an IP literal
  std::uint16_t port = 0;
};

// "127.0.0.1:8080" or "[::1]:8080"; only loopback addresses.
errors::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return errors::Fail("missing port in " + errors::Quote(text));
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  auto port_text = std::string(text.substr(colon + 1));
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) return errors::Fail("bad port in " + errors::Quote(text));
  in_addr v4{};
  in6_addr v6{};
  bool loopback = (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                  (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (!loopback) return errors::Fail(errors::Quote(host) + " is not a loopback address");
  return ListenAddress{host, static_cast<std::uint16_t>(port)};
}

errors::Result<ListenAddress> ParseArgs(int argc, char** argv) {
  std::string_view value;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--listen" || arg == "-listen") && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--listen=")) {
      value = arg.substr(9);
    } else {
      return errors::Fail("unknown argument " + errors::Quote(arg));
    }
  }
  if (value.empty()) return errors::Fail("--listen is required");
  return ParseListenAddress(value);
}

// The URL line goes to the original standard output, which the log redirection leaves alone.
void AnnounceUrl(const std::string& url) {
  auto line = url + "\n";
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  dns::InitDNSoverHTTPS();  // before anything else looks up a host name
  os::CatchTerminationSignals();
  logging::InitConsoleLogging();
  auto address = ParseArgs(argc, argv);
  if (!address) {
    std::cerr << "varnix-devhost: " << address.error().Text() << "\n" << kUsage;
    return 2;
  }
  auto running = app::StartApp({.component = "devhost", .log_file = "devhost.log"});
  devhost::DevHostShell* shell = nullptr;
  running.registry->Provide<window::AppService>([&shell](Registry& registry) {
    return window::NewAppWithShell(registry, [&shell](window::ShellOptions options) {
      auto made = std::make_unique<devhost::DevHostShell>(std::move(options));
      shell = made.get();
      return errors::Result<std::unique_ptr<window::Shell>>(std::move(made));
    });
  });
  auto app = MustInvoke<window::AppService>(*running.registry);
  auto server = api::HttpServer::ListenTcp(
      address->host, address->port,
      [shell](api::Request request) { return shell->HandleHttp(std::move(request)); });
  if (!server) {
    spdlog::critical("{}", server.error());
    std::cerr << "varnix-devhost: " << server.error().Text() << "\n";
    app::StopApp(running);
    return 1;
  }
  std::thread serving([&server] { (*server)->Serve(); });
  auto host =
      address->host.find(':') == std::string::npos ? address->host : "[" + address->host + "]";
  AnnounceUrl(fmt::format("http://{}:{}/", host, (*server)->Port()));
  if (auto status = app->Run(); !status) spdlog::error("{}", status.error());
  (*server)->Stop();
  serving.join();
  app::StopApp(running);
  return 0;
}
