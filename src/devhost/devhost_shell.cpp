#include "devhost/devhost_shell.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

#include "os/signals.h"
#include "text/text.h"
#include "window/app_service.h"

namespace varnix::devhost {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRuntimePrefix = "/__varnix/";
constexpr size_t kKeptEvents = 1000;
constexpr auto kLongPoll = 20s;
constexpr const char* kRuntimeTag = "<script src=\"/__varnix/runtime.js\"></script>";

api::Response Json(int status, const nlohmann::json& body) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = body.dump(),
          .written = true};
}

api::Response Text(int status, std::string text) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::move(text) + "\n",
          .written = true};
}

// Puts the runtime's script tag first into a whole HTML answer, so it runs before the page's.
void InjectRuntime(api::Response& response) {
  auto type = api::FindHeader(response.headers, "Content-Type");
  if (response.status != 200 || !type || !type->starts_with("text/html")) return;
  auto head = response.body.find("<head>");
  response.body.insert(head == std::string::npos ? 0 : head + 6, kRuntimeTag);
  for (auto& [name, value] : response.headers) {
    if (strcasecmp(name.c_str(), "Content-Length") == 0)
      value = std::to_string(response.body.size());
  }
}

std::optional<long long> QueryNumber(std::string_view query, std::string_view name) {
  auto key = std::string(name) + "=";
  auto at = query.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto value = query.substr(at + key.size());
  value = value.substr(0, value.find('&'));
  return text::ParseInteger<long long>(value);
}

const window::MenuItem* FindItem(const std::vector<window::MenuItem>& items,
                                 std::string_view label) {
  for (const auto& item : items) {
    if (item.label == label && item.action) return &item;
    if (const auto* inner = FindItem(item.submenu, label)) return inner;
  }
  return nullptr;
}

}  // namespace

DevHostShell::DevHostShell(window::ShellOptions options)
    : options_(std::move(options)), visible_(!options_.start_hidden) {
  for (const char* list : {"openURL", "clipboard", "actions", "emitted", "delivered", "received"}) {
    record_[list] = nlohmann::json::array();
  }
}

api::Response DevHostShell::HandleHttp(api::Request request) {
  if (request.Path().starts_with(kRuntimePrefix)) return RuntimeRequest(request);
  auto response = options_.handle_request(std::move(request));
  InjectRuntime(response);
  return response;
}

api::Response DevHostShell::RuntimeRequest(const api::Request& request) {
  auto what = request.Path().substr(kRuntimePrefix.size());
  if (what == "runtime.js" && request.method == "GET") {
    auto script = window::PageRuntimeScript(
        options_, window::EmbeddedRuntimeFile("runtime/http_transport.js"));
    return {.status = 200,
            .headers = {{"Content-Type", "text/javascript; charset=utf-8"}},
            .body = std::move(script),
            .written = true};
  }
  if (what == "message" && request.method == "POST") {
    auto message = window::ParsePageMessage(request.body);
    if (!message) return Text(400, message.error().Text());
    Record("received", nlohmann::json::parse(request.body));
    options_.on_message(*message);
    return {.status = 204, .written = true};
  }
  if (what == "events" && request.method == "GET") return WaitForEvents(request);
  if (what == "record" && request.method == "GET") {
    std::lock_guard lock(mutex_);
    auto record = record_;
    record["visible"] = visible_;
    record["focused"] = focused_;
    return Json(200, record);
  }
  if (what == "tray-click" && request.method == "POST") {
    std::function<void()> click;
    {
      std::lock_guard lock(mutex_);
      click = tray_click_;
    }
    if (click) click();
    return {.status = 204, .written = true};
  }
  if (what == "menu" && request.method == "POST") return RunMenuItem(request);
  if (what == "save-dialog" && request.method == "POST") return PickSavePath(request);
  return Text(404, "no such runtime endpoint");
}

api::Response DevHostShell::WaitForEvents(const api::Request& request) {
  auto after = QueryNumber(request.Query(), "after");
  if (!after) return Text(400, "events: the query needs after=<number>");
  std::unique_lock lock(mutex_);
  if (*after >= 0) {
    // A stopping host answers at once: a page's open poll must not hold the shutdown up.
    events_changed_.wait_for(lock, kLongPoll,
                             [&] { return stopping_ || next_event_ - 1 > *after; });
  }
  auto events = nlohmann::json::array();
  for (const auto& event : events_) {
    if (event["seq"].get<long long>() <= *after || *after < 0) continue;
    events.push_back(event);
    record_["delivered"].push_back({{"event", event["event"]}, {"data", event["data"]}});
  }
  return Json(200, {{"next", next_event_ - 1}, {"events", events}});
}

api::Response DevHostShell::RunMenuItem(const api::Request& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return Text(400, "menu: the body must be a JSON object");
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (body.contains("tray") && body["tray"].is_string()) {
      if (const auto* item = FindItem(tray_, body["tray"].get<std::string>()))
        action = item->action;
    } else if (body.value("menu", nlohmann::json()).is_string() &&
               body.value("item", nlohmann::json()).is_string()) {
      for (const auto& menu : menus_) {
        if (menu.title != body["menu"].get<std::string>()) continue;
        if (const auto* item = FindItem(menu.items, body["item"].get<std::string>())) {
          action = item->action;
        }
      }
    }
  }
  if (!action) return Text(404, "menu: no such item");
  action();
  return {.status = 204, .written = true};
}

api::Response DevHostShell::PickSavePath(const api::Request& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.value("path", nlohmann::json()).is_string()) {
    return Text(400, "save-dialog: the body must be {\"path\": <text>}");
  }
  std::lock_guard lock(mutex_);
  next_save_path_ = body["path"].get<std::string>();
  return {.status = 204, .written = true};
}

void DevHostShell::Record(const char* list, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  record_[list].push_back(std::move(value));
}

errors::Status DevHostShell::Run() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  int signal = os::WaitForTerminationSignal();
  spdlog::info("dev host stopping on signal {}", signal);
  std::lock_guard lock(mutex_);
  running_ = false;
  stopping_ = true;
  events_changed_.notify_all();
  return {};
}

void DevHostShell::Quit() {
  std::lock_guard lock(mutex_);
  if (running_) os::RequestTermination();
}

void DevHostShell::ShowWindow() {
  std::lock_guard lock(mutex_);
  visible_ = true;
}

void DevHostShell::HideWindow() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  focused_ = false;
}

void DevHostShell::FocusWindow() {
  std::lock_guard lock(mutex_);
  focused_ = visible_;
}

bool DevHostShell::WindowFocused() {
  std::lock_guard lock(mutex_);
  return focused_;
}

void DevHostShell::RequestClose() {
  if (options_.should_close()) spdlog::warn("dev host: the window would close");
}

void DevHostShell::Emit(std::string_view event, const nlohmann::json& data) {
  std::lock_guard lock(mutex_);
  nlohmann::json entry = {{"seq", next_event_++}, {"event", event}, {"data", data}};
  record_["emitted"].push_back({{"event", event}, {"data", data}});
  events_.push_back(std::move(entry));
  if (events_.size() > kKeptEvents) events_.pop_front();
  events_changed_.notify_all();
}

void DevHostShell::SetApplicationMenu(std::vector<window::Menu> menus) {
  std::lock_guard lock(mutex_);
  menus_ = std::move(menus);
}

void DevHostShell::SetTray(std::vector<window::MenuItem> items, std::function<void()> on_click) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(items);
  tray_click_ = std::move(on_click);
}

void DevHostShell::ShowAbout() {
  Record("actions", "about");
}

void DevHostShell::SendAction(window::NativeAction action) {
  static constexpr const char* kNames[] = {"undo",
                                           "redo",
                                           "cut",
                                           "copy",
                                           "paste",
                                           "pasteAndMatchStyle",
                                           "delete",
                                           "selectAll",
                                           "startSpeaking",
                                           "stopSpeaking",
                                           "hideApplication",
                                           "hideOthers",
                                           "showAll"};
  Record("actions", kNames[static_cast<size_t>(action)]);
}

void DevHostShell::OpenURL(const std::string& url) {
  Record("openURL", url);
}

void DevHostShell::SetClipboardText(const std::string& text) {
  Record("clipboard", text);
}

std::string DevHostShell::SaveFileDialog(const window::SaveDialogOptions& options) {
  std::string path = options.devhost_path;
  {
    std::lock_guard lock(mutex_);
    if (path.empty()) path = std::exchange(next_save_path_, "");
  }
  Record("saveDialogs", {{"fileName", options.file_name}, {"path", path}});
  return path;
}

}  // namespace varnix::devhost
