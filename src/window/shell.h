// The platform's window shell: the native application object with one window whose web view
// sends every request to one handler, the event bus to the page, menus with accelerators, a tray
// item, and main-thread dispatch. The application's behaviour (app.cpp) is written against this
// interface; Linux implements it with GTK 3 + WebKitGTK (gtk_shell.cpp), the dev host over HTTP,
// macOS with AppKit + WKWebView.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "errors/errors.h"

namespace varnix::window {

// The standard actions the menus send to the application or to the focused element of the page.
enum class NativeAction {
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kPasteAndMatchStyle,
  kDelete,
  kSelectAll,
  kStartSpeaking,
  kStopSpeaking,
  kHideApplication,
  kHideOthers,
  kShowAll,
};

struct MenuItem {
  std::string label;              // empty for a separator
  std::string accelerator;        // e.g. "CmdOrCtrl+Shift+z"; empty for none
  std::function<void()> action;   // runs on the main thread
  std::vector<MenuItem> submenu;  // a submenu instead of an action when not empty
  bool IsSeparator() const { return label.empty(); }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// One message from the page's runtime (globalThis.varnixRuntime).
struct PageMessage {
  std::string type;  // "emit", "openURL", "clipboardSetText", "hide", "close"
  std::string event;
  nlohmann::json data;
  std::string url;
  std::string text;
};
// Parses the JSON text of a message; a message that is not one gets a clear error.
errors::Result<PageMessage> ParsePageMessage(std::string_view json_text);

// What the application configures on the shell (settings of the application and of its window).
struct ShellOptions {
  std::string name;         // application and window title
  std::string description;  // shown in the About panel
  std::string version;
  std::string_view icon_png;           // the application icon
  std::string_view tray_template_png;  // tinted by the platform where it can
  std::string data_dir;                // the web view's data folder
  int width = 0;
  int height = 0;
  bool start_hidden = false;
  bool open_inspector = false;  // accepted; the application carries no inspector
  // The page runtime: its script and the arguments it is called with besides the transport.
  std::string runtime_script;
  nlohmann::json environment;  // {"platform", "arch"}
  nlohmann::json settings;     // injected as __VARNIX_SETTINGS__ when not null

  // Every request of the web view; called on request threads, in parallel.
  std::function<api::Response(api::Request)> handle_request;
  // Messages of the page runtime; any thread.
  std::function<void(const PageMessage&)> on_message;
  // Window focus gained (true) or lost (false); main thread.
  std::function<void(bool)> on_focus;
  // The user opened the running application again.
  std::function<void()> on_reopen;
  // The window's close button and close requests: false refuses the close.
  std::function<bool()> should_close;
  // A failure inside the shell's own threads (already formatted) and a fatal shell error.
  std::function<void(const errors::Error&)> on_panic;
  std::function<void(const errors::Error&)> on_fatal;
};

// What the native save-file dialog proposes.
struct SaveDialogOptions {
  std::string title;
  std::string file_name;  // the proposed file name
  // The dev host has no dialog: it takes this path (from the request) as the user's choice.
  std::string devhost_path;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the application loop on the calling (main) thread until Quit.
  virtual errors::Status Run() = 0;
  // Closes the window and the tray and ends the loop; nothing before Run. Any thread.
  virtual void Quit() = 0;

  // Window operations; any thread (they run on the main thread and return when done).
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual void RestoreIfMinimised() = 0;
  virtual void FocusWindow() = 0;
  virtual bool WindowFocused() = 0;
  // Queues a close request for the window, which asks `should_close`.
  virtual void RequestClose() = 0;

  // Sends an event to the page; any thread.
  virtual void Emit(std::string_view event, const nlohmann::json& data) = 0;

  virtual void SetApplicationMenu(std::vector<Menu> menus) = 0;
  // The tray item's menu and what a click on the item does.
  virtual void SetTray(std::vector<MenuItem> items, std::function<void()> on_click) = 0;
  virtual void ShowAbout() = 0;
  virtual void SendAction(NativeAction action) = 0;
  // The system browser; the clipboard.
  virtual void OpenURL(const std::string& url) = 0;
  virtual void SetClipboardText(const std::string& text) = 0;
  // The native save-file dialog (folders may be created in it); blocks until the user has
  // chosen. Empty when the user cancelled. Any thread but the main one.
  virtual std::string SaveFileDialog(const SaveDialogOptions& options) = 0;
};

using ShellFactory = std::function<errors::Result<std::unique_ptr<Shell>>(ShellOptions)>;

// The platform's shell (GTK on Linux).
errors::Result<std::unique_ptr<Shell>> NewPlatformShell(ShellOptions options);

}  // namespace varnix::window
