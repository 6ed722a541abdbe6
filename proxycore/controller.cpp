/*
 * Serves the REST interface of a running Core on a loopback port. Controller::Open builds a
 * router, puts the CORS and bearer check in front of it, registers the routes and runs the server
 * on a thread of its own. A route handler reads its parameters or JSON body, calls the Core and
 * either writes an answer into the Context or returns an error. The two streaming routes share one
 * counter of open streams. The routes hold the Core by reference, so it must outlive the
 * controller and its streams.
 */
#include "controller.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "api/http_server.h"
#include "api/router.h"
#include "logging/logging.h"

namespace refcore {
namespace {

using varnix::api::Context;
using varnix::api::FindHeader;
using varnix::api::Next;
using varnix::errors::Error;
using varnix::errors::Fail;
using varnix::errors::Result;
using varnix::errors::Status;

// One minute. The test runs inside the request's handler, so this also bounds how long a request
// can keep it busy.
constexpr int kMaxDelayTimeoutMs = 60'000;

std::unexpected<Error> BadRequest(std::string message) {
  return std::unexpected(Error::Http(400, std::move(message)));
}

// Every answer may be read by the page, whatever its origin; preflights are answered without the
// bearer check, which they cannot carry.
Status CorsAndBearer(const std::string& secret, Context& ctx, const Next& next) {
  const auto& request = ctx.request();
  auto& headers = ctx.response().headers;
  // Added before the other checks, so a 401 carries it too and the page can read that answer.
  headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (request.method == "OPTIONS") {
    auto asked = FindHeader(request.headers, "Access-Control-Request-Headers");
    headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    headers.emplace_back("Access-Control-Allow-Headers",
                         asked ? std::string(*asked) : "Authorization, Content-Type");
    headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    headers.emplace_back("Access-Control-Max-Age", "600");
    ctx.NoContent(204);
    return {};
  }
  // The whole value is compared: with the secret "abc", "Bearer abc" passes and "bearer abc" does
  // not. A missing header compares unequal as well. The refusal is an answer already written, so
  // the Status returned is a success and next is not called.
  if (!secret.empty() && FindHeader(request.headers, "Authorization") != "Bearer " + secret) {
    ctx.JSON(401, {{"message", "Unauthorized"}});
    return {};
  }
  return next(ctx);
}

// With the callback null and exceptions off, malformed text comes back as a discarded value
// instead of a throw. An empty body, an array or a bare number is refused too, so callers can look
// members up by name.
Result<nlohmann::json> JsonBody(const Context& ctx) {
  auto body = nlohmann::json::parse(ctx.request().body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return BadRequest("Body invalid");
  return body;
}

// Invalid UTF-8 in a name becomes U+FFFD rather than failing the answer.
std::string Dump(const nlohmann::ordered_json& value) {
  // The indent of -1 puts the JSON on one line, which the streams need: they end each object with
  // a newline.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A member that is absent is empty; one of another type is refused.
Result<std::string> TextMember(const nlohmann::json& body, const char* name) {
  if (!body.contains(name)) return std::string();
  if (!body[name].is_string()) return BadRequest(std::string(name) + " is not a text");
  return body[name].get<std::string>();
}

Result<std::string> ReadProfileFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": cannot read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// PUT "/configs": {"payload": profile text} or {"path": absolute profile path}.
Status ReplaceProfile(Core& core, const std::string& default_path, Context& ctx) {
  if (auto refusal = core.CurrentBehaviour().refuse_config; !refusal.empty()) {
    spdlog::warn("refusing the new profile: {}", refusal);
    return BadRequest(refusal);
  }
  auto body = JsonBody(ctx);
  if (!body) return std::unexpected(body.error());
  auto payload_member = TextMember(*body, "payload");
  auto path_member = TextMember(*body, "path");
  if (!payload_member) return std::unexpected(payload_member.error());
  if (!path_member) return std::unexpected(path_member.error());
  std::string payload = std::move(*payload_member);
  std::string path = std::move(*path_member);
  // A payload that is not empty wins over the path. A body of {} therefore reloads default_path,
  // and {"path": "a.yaml"} is refused as relative.
  if (payload.empty()) {
    if (path.empty()) path = default_path;
    if (!path.starts_with('/')) return BadRequest("path is not absolute: " + path);
    auto text = ReadProfileFile(path);
    if (!text) return BadRequest(text.error().Text());
    payload = std::move(*text);
  }
  // Parsed before the core is touched, so a text that does not parse leaves the running profile in
  // place.
  auto profile = ParseProfile(payload);
  if (!profile) return BadRequest(profile.error().Text());
  // The mixed port opened at run time survives a new profile unless the caller forces the
  // profile's own. The new profile runs even when its listener cannot open; that is logged.
  (void)core.Reload(std::move(*profile), ctx.QueryParam("force") == "true");
  ctx.NoContent(204);
  return {};
}

// The "url" and "timeout" of a delay test; nothing when either is missing or out of range.
std::optional<std::pair<std::string, std::chrono::milliseconds>> DelayQuery(Context& ctx) {
  std::string url = ctx.QueryParam("url");
  std::string timeout_text = ctx.QueryParam("timeout");
  int timeout = 0;
  auto [end, ec] =
      std::from_chars(timeout_text.data(), timeout_text.data() + timeout_text.size(), timeout);
  // The number must take up the whole text: "5000" passes, "5000ms" stops at the m, an empty text
  // or one too large for an int sets ec, and "60001" is over the limit.
  if (url.empty() || ec != std::errc() || end != timeout_text.data() + timeout_text.size() ||
      timeout <= 0 || timeout > kMaxDelayTimeoutMs) {
    return std::nullopt;
  }
  return std::pair{url, std::chrono::milliseconds(timeout)};
}

// An unknown name keeps its 404. Other failures, such as a node that did not answer in time,
// become a 503 whose message is the reason.
Status ProxyDelay(Core& core, Context& ctx) {
  auto query = DelayQuery(ctx);
  if (!query) return BadRequest("Body invalid");
  auto delay = core.ProxyDelay(std::string(ctx.Param("name")), query->first, query->second);
  if (!delay && delay.error().HttpStatus() == 404) return std::unexpected(delay.error());
  if (!delay) {
    ctx.JSON(503, {{"message", delay.error().Text()}});
    return {};
  }
  ctx.JSON(200, {{"delay", *delay}});
  return {};
}

Status GroupDelay(Core& core, Context& ctx) {
  auto query = DelayQuery(ctx);
  if (!query) return BadRequest("Body invalid");
  // Members that failed are left out of the object, so a group with no working member still
  // answers 200, with {}.
  auto delays = core.GroupDelay(std::string(ctx.Param("group")), query->first, query->second);
  if (!delays) return std::unexpected(delays.error());
  ctx.Blob(200, "application/json", Dump(*delays));
  return {};
}

// The memory the core holds now: its resident pages.
std::uint64_t ResidentBytes() {
  // The kernel counts in pages here, and the second number is the resident part. With 4096-byte
  // pages, 2500 of them make 10240000 bytes. If the file cannot be read the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Every second, the bytes all connections sent ("up") and received ("down") since the last line
// (the first counts from `before`, the ask), one JSON object per line while the client listens.
void StreamTraffic(const ConnectionTable& connections,
                   std::pair<std::uint64_t, std::uint64_t> before, varnix::api::AnswerStream& out) {
  while (out.Wait(std::chrono::seconds(1))) {
    // Each line is the difference from the line before: sent totals of 1000, 1500 and 1500 give
    // 500, then 0.
    auto now = connections.Totals();
    nlohmann::ordered_json sample{{"up", now.first - before.first},
                                  {"down", now.second - before.second}};
    if (!out.Write(Dump(sample) + "\n")) return;
    before = now;
  }
}

// The log levels a client may ask for, by the names the stream gives them.
std::optional<spdlog::level::level_enum> LogLevelNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"silent", spdlog::level::off}};
  // No level asked for means info, while an unknown name gives nothing, which the route turns into
  // a 400. Names match exactly, so "warn" and "Info" are refused.
  if (name.empty()) return spdlog::level::info;
  for (const auto& [level_name, level] : kLevels) {
    if (level_name == name) return level;
  }
  return std::nullopt;
}

// The core's log lines after line `seen` at `level` or above, one JSON object per line.
void StreamLogs(const LogFeed& feed, std::uint64_t seen, spdlog::level::level_enum level,
                varnix::api::AnswerStream& out) {
  constexpr std::chrono::milliseconds kLookEvery{250};
  while (out.Wait(kLookEvery)) {
    for (auto& line : feed.After(seen)) {
      // Moved on before the level is compared, or the skipped lines would be fetched again at each
      // look.
      seen = line.number;
      if (line.level < level) continue;
      nlohmann::ordered_json entry{{"type", varnix::logging::BreadcrumbLevel(line.level)},
                                   {"payload", line.text}};
      if (!out.Write(Dump(entry) + "\n")) return;
    }
  }
}

// Streams open at once, of both kinds: each holds a connection and a thread of the controller,
// which the app's own calls need too.
constexpr int kMaxOpenStreams = 16;

// One of the open streams, given back when the stream's answer is done with.
class StreamSlot {
 public:
  static std::shared_ptr<StreamSlot> Take(std::shared_ptr<std::atomic<int>> open) {
    // Counted first and checked after: fetch_add gives the number before the add, so of two
    // callers arriving at 15 one sees 15 and gets the last slot, the other sees 16 and takes its
    // count back. Reading first and adding later could let both in.
    if (open->fetch_add(1) >= kMaxOpenStreams) {
      --*open;
      return nullptr;
    }
    return std::shared_ptr<StreamSlot>(new StreamSlot(std::move(open)));
  }
  // Runs when the last copy of the shared pointer goes. The stream's callback holds one, so the
  // slot stays taken for as long as the callback exists.
  ~StreamSlot() { --*open_; }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  explicit StreamSlot(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) {}
  std::shared_ptr<std::atomic<int>> open_;
};

std::unexpected<Error> TooManyStreams() {
  return std::unexpected(
      Error::Http(503, "too many streams open (at most " + std::to_string(kMaxOpenStreams) + ")"));
}

void AddStreams(varnix::api::Group& root, Core& core, std::shared_ptr<const LogFeed> logs) {
  auto open = std::make_shared<std::atomic<int>>(0);
  root.GET("/traffic", [&core, open](Context& ctx) -> Status {
    auto slot = StreamSlot::Take(open);
    if (!slot) return TooManyStreams();
    auto& connections = core.Connections();
    // The callback captures slot just to hold it. The totals are taken now, so the first line
    // counts from the request.
    ctx.Stream(200, "application/json",
               [slot, &connections, before = connections.Totals()](varnix::api::AnswerStream& out) {
                 StreamTraffic(connections, before, out);
               });
    return {};
  });
  root.GET("/logs", [logs, open](Context& ctx) -> Status {
    // The level is checked before a slot is taken, so a bad request does not use one up.
    auto level = LogLevelNamed(ctx.QueryParam("level"));
    if (!level) return BadRequest("level must be debug, info, warning, error or silent");
    auto slot = StreamSlot::Take(open);
    if (!slot) return TooManyStreams();
    // From the ask on: a line logged while the answer's head is on its way is not missed.
    auto seen = logs ? logs->Latest() : 0;
    // Without a feed the answer is still a 200, with an empty body.
    ctx.Stream(200, "application/json",
               [slot, logs, seen, level = *level](varnix::api::AnswerStream& out) {
                 if (logs) StreamLogs(*logs, seen, level, out);
               });
    return {};
  });
}

void AddRoutes(varnix::api::Router& router, Core& core, const Controller::Options& options) {
  // The options belong to the caller and need not outlast Open, so the handlers that use the path
  // or the feed take copies.
  const auto& profile_path = options.profile_path;
  auto root = router.Root();
  root.GET("/", [](Context& ctx) -> Status {
    ctx.JSON(200, {{"hello", "clash"}});
    return {};
  });
  root.GET("/version", [](Context& ctx) -> Status {
    ctx.JSON(200, {{"version", kVersion}});
    return {};
  });
  root.GET("/configs", [&core](Context& ctx) -> Status {
    ctx.JSON(200, core.Configs());
    return {};
  });
  root.PUT("/configs",
           [&core, profile_path](Context& ctx) { return ReplaceProfile(core, profile_path, ctx); });
  root.PATCH("/configs", [&core](Context& ctx) -> Status {
    auto body = JsonBody(ctx);
    if (!body) return std::unexpected(body.error());
    if (auto patched = core.Patch(*body); !patched) return patched;
    ctx.NoContent(204);
    return {};
  });
  root.GET("/proxies", [&core](Context& ctx) -> Status {
    ctx.Blob(200, "application/json", Dump(core.Proxies()));
    return {};
  });
  root.GET("/proxies/:name", [&core](Context& ctx) -> Status {
    auto all = core.Proxies()["proxies"];
    auto it = all.find(std::string(ctx.Param("name")));
    if (it == all.end()) return std::unexpected(Error::Http(404, "Resource not found"));
    ctx.Blob(200, "application/json", Dump(*it));
    return {};
  });
  // One parameter name per path position: the router keeps the first name it was given.
  root.PUT("/proxies/:name", [&core](Context& ctx) -> Status {
    auto body = JsonBody(ctx);
    if (!body) return std::unexpected(body.error());
    if (!body->contains("name") || !(*body)["name"].is_string()) return BadRequest("Body invalid");
    if (auto selected = core.Select(std::string(ctx.Param("name")), (*body)["name"]); !selected) {
      return selected;
    }
    ctx.NoContent(204);
    return {};
  });
  root.GET("/proxies/:name/delay", [&core](Context& ctx) { return ProxyDelay(core, ctx); });
  root.GET("/group/:group/delay", [&core](Context& ctx) { return GroupDelay(core, ctx); });
  root.GET("/rules", [&core](Context& ctx) -> Status {
    ctx.JSON(200, core.Rules());
    return {};
  });
  root.GET("/providers/rules", [&core](Context& ctx) -> Status {
    ctx.JSON(200, core.RuleProviders());
    return {};
  });
  root.PUT("/providers/rules/:name", [&core](Context& ctx) -> Status {
    if (auto read = core.RefreshRuleSet(std::string(ctx.Param("name"))); !read) return read;
    ctx.NoContent(204);
    return {};
  });
  AddStreams(root, core, options.logs);
  root.GET("/memory", [](Context& ctx) -> Status {
    ctx.JSON(200, {{"inuse", ResidentBytes()}, {"oslimit", 0}});
    return {};
  });
  root.GET("/connections", [&core](Context& ctx) -> Status {
    ctx.JSON(200, core.Connections().Snapshot());
    return {};
  });
  auto close_all = [&core](Context& ctx) -> Status {
    core.Connections().CloseAll();
    ctx.NoContent(204);
    return {};
  };
  root.DELETE("/connections", close_all);
  root.DELETE("/connections/", close_all);
  root.DELETE("/connections/:id", [&core](Context& ctx) -> Status {
    // The answer is 204 whether or not a connection with this id was open.
    core.Connections().Close(std::string(ctx.Param("id")));
    ctx.NoContent(204);
    return {};
  });
}

}  // namespace

Result<std::unique_ptr<Controller>> Controller::Open(Options options, Core& core) {
  auto address = LoopbackAddress(options.address, "controller address");
  if (!address) return std::unexpected(address.error());
  std::unique_ptr<Controller> controller(new Controller());
  // The handler and the serving thread keep this address. It stays good when the unique_ptr is
  // moved to the caller, because the object itself does not move.
  auto* self = controller.get();
  self->router_ = std::make_unique<varnix::api::Router>();
  self->router_->Use([secret = options.secret](Context& ctx, const Next& next) {
    return CorsAndBearer(secret, ctx, next);
  });
  AddRoutes(*self->router_, core, options);
  auto handler = [self, silent = options.silent](varnix::api::Request request) {
    if (silent) {
      // A silent controller holds each request here, ahead of the bearer check and the routes,
      // until the destructor sets closed_. The predicate covers wakeups without cause and a
      // request that comes in after closing. The exception then leaves the handler without an
      // answer.
      std::unique_lock lock(self->mutex_);
      self->closing_.wait(lock, [self] { return self->closed_; });
      throw varnix::api::AbortHandler{};
    }
    return self->router_->Dispatch(std::move(request));
  };
  auto server = varnix::api::HttpServer::ListenTcp(address->first, address->second, handler);
  if (!server) return std::unexpected(server.error());
  self->server_ = std::move(*server);
  // Started after server_ is set, since the thread reaches the server through it.
  self->serving_ = std::thread([self] { self->server_->Serve(); });
  spdlog::info("RESTful API listening at: {}:{}", address->first, self->Port());
  return controller;
}

Controller::~Controller() {
  {
    // closed_ is set under the mutex so that a handler between its check and its wait cannot miss
    // the wakeup. Held requests are released before the server is stopped.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closing_.notify_all();
  // Stop comes before the join, which waits for Serve to return.
  server_->Stop();
  serving_.join();
}

std::uint16_t Controller::Port() const {
  return server_->Port();
}

}  // namespace refcore
