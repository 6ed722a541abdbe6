// The dev host's window shell: no window; the page is served over HTTP on loopback with the same
// file server and "/api" hand-over as the window, and the page runtime travels over HTTP as in the
// window (runtime_channel.h), its script loaded by a script tag put into HTML:
//   GET  /__varnix/runtime.js          the page runtime
// and, for tests, what the page and the menus did:
//   GET  /__varnix/record              window state, opened URLs, clipboard texts, actions, events
//                                      emitted, delivered to a page and received from it
//   POST /__varnix/tray-click          a click on the tray item
//   POST /__varnix/menu                runs a menu item: {"menu": title, "item": label} or
//                                      {"tray": label}
//   POST /__varnix/save-dialog         what the user picks in the next save dialog: {"path": p}
#pragma once

#include <memory>
#include <mutex>

#include "window/runtime_channel.h"
#include "window/shell.h"

namespace varnix::devhost {

class DevHostShell final : public window::Shell {
 public:
  explicit DevHostShell(window::ShellOptions options);

  // Every HTTP request of the dev host.
  api::Response HandleHttp(api::Request request);

  errors::Status Run() override;
  void Quit() override;
  void ShowWindow() override;
  void HideWindow() override;
  void RestoreIfMinimised() override {}
  void FocusWindow() override;
  bool WindowFocused() override;
  void RequestClose() override;
  void Emit(std::string_view event, const nlohmann::json& data) override;
  void SetApplicationMenu(std::vector<window::Menu> menus) override;
  void SetTray(std::vector<window::MenuItem> items, std::function<void()> on_click) override;
  void ShowAbout() override;
  void SendAction(window::NativeAction action) override;
  void OpenURL(const std::string& url) override;
  void SetClipboardText(const std::string& text) override;
  // No dialog here: the path the request named, else the one a test picked for the next dialog
  // (empty: cancelled); recorded under "saveDialogs".
  std::string SaveFileDialog(const window::SaveDialogOptions& options) override;

 private:
  api::Response RuntimeRequest(const api::Request& request);
  api::Response RunMenuItem(const api::Request& request);
  api::Response PickSavePath(const api::Request& request);
  void Record(const char* list, nlohmann::json value);

  window::ShellOptions options_;
  window::RuntimeChannel channel_;
  std::mutex mutex_;
  bool visible_;
  bool focused_ = false;
  bool running_ = false;
  nlohmann::json record_ = nlohmann::json::object();
  std::vector<window::Menu> menus_;
  std::vector<window::MenuItem> tray_;
  std::function<void()> tray_click_;
  std::string next_save_path_;  // the next save dialog's answer; empty: the user cancels
};

}  // namespace varnix::devhost
