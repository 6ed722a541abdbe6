/*
 * Stands in for the application window when the page is served over HTTP. `HandleHttp` sends
 * runtime paths to `RuntimeRequest` and the rest to the application's own handler, whose HTML
 * answers get the runtime script. Calls that would act on a real desktop only change flags or add
 * to a JSON record, which a test can fetch, and tests trigger tray clicks, menu items and save
 * dialogs by request. One mutex guards the record, the flags and the menus; it is not recursive,
 * so `Record` must be called without it.
 */
#include "devhost/devhost_shell.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "os/signals.h"
#include "window/app_service.h"

namespace varnix::devhost {
namespace {

constexpr const char* kRuntimeTag = "<script src=\"/__varnix/runtime.js\"></script>";

// Puts the runtime's script tag first into a whole HTML answer, so it runs before the page's.
void InjectRuntime(api::Response& response) {
  auto type = api::FindHeader(response.headers, "Content-Type");
  if (response.status != 200 || !type || !type->starts_with("text/html")) return;
  // The script goes right behind the tag, which is 6 characters long: in "<html><head><title>" the
  // tag is at 6 and the script is inserted at 12. A page without the tag gets it at the very
  // start.
  auto head = response.body.find("<head>");
  response.body.insert(head == std::string::npos ? 0 : head + 6, kRuntimeTag);
  // The body has grown, so a length already set would make the client cut the page short. No
  // header is added when there is none.
  for (auto& [name, value] : response.headers) {
    if (strcasecmp(name.c_str(), "Content-Length") == 0)
      value = std::to_string(response.body.size());
  }
}

// Searches depth first and returns the first item that has both the label and an action; an item
// without an action is passed over, but its submenu is still searched. The pointer leads into
// `items`, so it holds only while the caller keeps the lock.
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
    : options_(std::move(options)),
      channel_([this](const window::PageMessage& message) { options_.on_message(message); },
               [this](const nlohmann::json& event) {
                 Record("delivered", {{"event", event["event"]}, {"data", event["data"]}});
               }),
      visible_(!options_.start_hidden) {
  // The lists exist from the start, so a test that reads the record early finds empty arrays
  // rather than missing members.
  for (const char* list : {"openURL", "clipboard", "actions", "emitted", "delivered", "received"}) {
    record_[list] = nlohmann::json::array();
  }
}

api::Response DevHostShell::HandleHttp(api::Request request) {
  if (window::RuntimeChannel::IsRuntimePath(request.Path())) return RuntimeRequest(request);
  auto response = options_.handle_request(std::move(request));
  InjectRuntime(response);
  return response;
}

api::Response DevHostShell::RuntimeRequest(const api::Request& request) {
  auto what = request.Path().substr(window::RuntimeChannel::kPrefix.size());
  if (what == "runtime.js" && request.method == "GET") {
    auto script = window::PageRuntimeScript(
        options_, window::EmbeddedRuntimeFile("runtime/fetch_transport.js"));
    return {.status = 200,
            .headers = {{"Content-Type", "text/javascript; charset=utf-8"}},
            .body = std::move(script),
            .written = true};
  }
  // Only notes the message for tests; the request then falls through to the channel at the end,
  // which does the real handling. Text that is not JSON is left out of the record but still
  // reaches the channel.
  if (what == "message" && request.method == "POST") {
    auto message = nlohmann::json::parse(request.body, nullptr, false);
    if (!message.is_discarded()) Record("received", std::move(message));
  }
  if (what == "record" && request.method == "GET") {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so the lists and the two window flags in the answer belong to the
    // same moment.
    auto record = record_;
    record["visible"] = visible_;
    record["focused"] = focused_;
    return window::JsonAnswer(200, record);
  }
  if (what == "tray-click" && request.method == "POST") {
    std::function<void()> click;
    {
      std::lock_guard lock(mutex_);
      // The handler is copied and called after the lock is released, because it may call back into
      // this shell, for example `ShowWindow`, which takes the same mutex.
      click = tray_click_;
    }
    if (click) click();
    return {.status = 204, .written = true};
  }
  if (what == "menu" && request.method == "POST") return RunMenuItem(request);
  if (what == "save-dialog" && request.method == "POST") return PickSavePath(request);
  return channel_.Handle(request);
}

api::Response DevHostShell::RunMenuItem(const api::Request& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return window::TextAnswer(400, "menu: the body must be a JSON object");
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    // "tray" wins when the body has both forms. The action is copied out of the menus, as
    // `SetTray` or `SetApplicationMenu` may replace them once the lock is gone.
    if (body.contains("tray") && body["tray"].is_string()) {
      if (const auto* item = FindItem(tray_, body["tray"].get<std::string>()))
        action = item->action;
    } else if (body.value("menu", nlohmann::json()).is_string() &&
               body.value("item", nlohmann::json()).is_string()) {
      // The loop does not stop at a match, so of several menus with the same title the last one
      // holding the item decides.
      for (const auto& menu : menus_) {
        if (menu.title != body["menu"].get<std::string>()) continue;
        if (const auto* item = FindItem(menu.items, body["item"].get<std::string>())) {
          action = item->action;
        }
      }
    }
  }
  if (!action) return window::TextAnswer(404, "menu: no such item");
  action();
  return {.status = 204, .written = true};
}

api::Response DevHostShell::PickSavePath(const api::Request& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.value("path", nlohmann::json()).is_string()) {
    return window::TextAnswer(400, "save-dialog: the body must be {\"path\": <text>}");
  }
  std::lock_guard lock(mutex_);
  // There is one slot: a second pick before the next dialog replaces the first.
  next_save_path_ = body["path"].get<std::string>();
  return {.status = 204, .written = true};
}

void DevHostShell::Record(const char* list, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  // `push_back` turns a null value into an array, so a list not created in the constructor, such
  // as "saveDialogs", appears with its first entry.
  record_[list].push_back(std::move(value));
}

errors::Status DevHostShell::Run() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  // Blocks without the lock, so requests and window calls go on being served until the signal
  // comes.
  int signal = os::WaitForTerminationSignal();
  spdlog::info("dev host stopping on signal {}", signal);
  std::lock_guard lock(mutex_);
  running_ = false;
  channel_.Stop();
  return {};
}

// Asks for the same termination that `Run` waits for. Before `Run` has started, or once it has
// ended, this does nothing.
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
  // A hidden window cannot hold the focus, and showing it again does not give it back; that takes
  // a `FocusWindow` call, which has an effect only while the window is visible.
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

// Asks the application as a real close would, but only logs a yes; the visible flag stays as it
// is.
void DevHostShell::RequestClose() {
  if (options_.should_close()) spdlog::warn("dev host: the window would close");
}

void DevHostShell::Emit(std::string_view event, const nlohmann::json& data) {
  // Recorded before it is sent, so "emitted" has the event even if no page receives it;
  // "delivered" is filled separately by the channel's callback.
  Record("emitted", {{"event", event}, {"data", data}});
  channel_.Emit(event, data);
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
  // Indexed by the enum's numeric value, so the names must stay in the order of
  // `window::NativeAction`, and a new action needs its name at the matching place.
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
    // Taking the pick also clears it, so it answers one dialog: after a pick of "a.txt", the first
    // dialog gets it and the second counts as cancelled. A path named in the options leaves the
    // pick for a later dialog.
    if (path.empty()) path = std::exchange(next_save_path_, "");
  }
  Record("saveDialogs", {{"fileName", options.file_name}, {"path", path}});
  return path;
}

}  // namespace varnix::devhost
