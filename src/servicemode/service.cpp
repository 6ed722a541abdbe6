#include "servicemode/service.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "daemon/service_job.h"
#include "http/client.h"
#include "json/json.h"
#include "os/paths.h"
#include "os/peer_credentials.h"
#include "run/run.h"
#include "runas/runas.h"

namespace varnix::servicemode {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr const char* kBaseUrl = "http://varnix_service";
// The largest answer the daemon gives is a record with a profile of at most 4 MiB.
constexpr std::size_t kMaxAnswerBytes = 8u << 20;

// Only the superuser's daemon hears the profile and the controller's secret: whoever else holds
// the socket is refused before anything is sent.
errors::Status SuperuserOnly(int fd) {
  auto peer = os::PeerCredentialsOf(fd);
  if (!peer) return std::unexpected(peer.error());
  if (peer->uid == 0) return {};
  return errors::Fail(fmt::format(
      "the service socket is held by uid {}, not by the system's service: refusing to use it",
      peer->uid));
}

class VarnixService final : public Service {
 public:
  VarnixService(std::string socket_path, std::string daemon_path)
      : daemon_path_(std::move(daemon_path)),
        client_(std::make_shared<http::Client>(
            http::ClientOptions{.default_headers = {{"User-Agent", http::CurrentUserAgent()}},
                                .timeout = kRequestTimeout,
                                .max_body_bytes = kMaxAnswerBytes,
                                .timings = true,
                                .unix_socket = std::move(socket_path),
                                .unix_peer_check = SuperuserOnly})) {}

  errors::Result<std::uint64_t> Version() override {
    auto answer = Send("GET", "/version", "get clash version");
    if (!answer) return std::unexpected(answer.error());
    auto version = DataOfSuccess(*answer)["version"];
    if (!version.is_number_unsigned() ||
        version.get<std::uint64_t>() != daemonapi::kProtocolVersion) {
      return errors::Fail("version mismatch");
    }
    return daemonapi::kProtocolVersion;
  }

  errors::Result<bool> Running() override {
    auto answer = Send("GET", "/clash/", "check service running");
    if (!answer) return std::unexpected(answer.error());
    return answer->status != 400;
  }

  errors::Result<ClashData> Data() override {
    auto answer = Send("GET", "/clash/", "get clash info");
    if (!answer) return std::unexpected(answer.error());
    try {
      return DataOfSuccess(*answer).get<ClashData>();
    } catch (const nlohmann::json::exception&) {
      return ClashData{};
    }
  }

  // A refused start (another user's core, a caller the daemon does not serve, a core that cannot
  // start) is an error with the daemon's reason, not a core to wait for.
  errors::Status Start(const ClashData& data) override {
    auto started = Checked(Send("POST", "/clash/", "start clash", nlohmann::json(data).dump()));
    if (!started) return std::unexpected(errors::Error::Wrap("start clash", started.error()));
    return {};
  }
  errors::Status Stop() override {
    return Done(Send("DELETE", "/clash/", "stop clash"), "stop clash");
  }
  errors::Status EnableDnsBlock() override {
    return Checked(Send("PUT", "/dnsblock/", "enable dns block"));
  }
  errors::Status DisableDnsBlock() override {
    return Checked(Send("DELETE", "/dnsblock/", "disable dns block"));
  }
  errors::Status Install() override {
    return runas::RunAs({.path = daemon_path_, .args = {"install"}});
  }
  errors::Status Uninstall() override {
    return runas::RunAs({.path = daemon_path_, .args = {"remove"}});
  }

 private:
  errors::Result<http::Response> Send(const char* method, const char* path, const char* context,
                                      std::string body = "") {
    http::Headers headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto answer = client_->Do(
        {.method = method, .url = std::string(kBaseUrl) + path, .headers = headers, .body = body});
    if (!answer) return std::unexpected(errors::Error::Wrap(context, answer.error()));
    return answer;
  }

  // The "data" member of a 2xx answer; null otherwise or when the body is no JSON object.
  static nlohmann::json DataOfSuccess(const http::Response& answer) {
    if (answer.status < 200 || answer.status >= 300) return nlohmann::json::object();
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_object())
      return nlohmann::json::object();
    return body["data"];
  }

  // Done once the daemon has answered, whatever the status; a refusal is logged so that the cause
  // can be found.
  static errors::Status Done(const errors::Result<http::Response>& answer, const char* context) {
    if (!answer) return std::unexpected(answer.error());
    if (answer->status >= 400) {
      spdlog::warn("{}: the daemon answered {}: {}", context, answer->status, answer->body);
    }
    return {};
  }

  // A status of 400 or above is an error with the daemon's "error" text.
  static errors::Status Checked(const errors::Result<http::Response>& answer) {
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 400) return {};
    return errors::Fail(
        json::StringMember(nlohmann::json::parse(answer->body, nullptr, false), "error"));
  }

  std::string daemon_path_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace

std::shared_ptr<Service> NewServiceClient(std::string socket_path, std::string daemon_path) {
  return std::make_shared<VarnixService>(std::move(socket_path), std::move(daemon_path));
}

errors::Result<std::shared_ptr<Service>> NewWindowsService(Registry&) {
  return NewServiceClient(daemonapi::SocketPath(), os::GetSidecarPath("orvald"));
}

bool Exist(Platform platform, const std::string& root) {
  return daemon::NewServiceJob(platform, root)->Exists();
}

}  // namespace varnix::servicemode
