// `AppService`: the window, tray, menus and window routes of the application.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/registry.h"
#include "errors/errors.h"
#include "window/shell.h"

namespace varnix::window {

class AppService {
 public:
  virtual ~AppService() = default;
  // Runs the application loop on the calling (main) thread until the user quits.
  virtual errors::Status Run() = 0;
  // Ends the loop (the quit of the menus and the tray); callable from any thread, nothing before
  // the loop runs.
  virtual void Quit() = 0;
  // The window shell's save-file dialog: the chosen path, or empty when the user cancelled or
  // there is no window to show it on.
  virtual std::string SaveFileDialog(const SaveDialogOptions& options) = 0;
};

// Builds the application object on the platform's window shell (provider of AppService).
errors::Result<std::shared_ptr<AppService>> NewApp(Registry& registry);
// The same on another shell (the dev host's).
errors::Result<std::shared_ptr<AppService>> NewAppWithShell(Registry& registry,
                                                            const ShellFactory& make_shell);

// The page runtime's script for a shell: the runtime called with `transport_script` (a JavaScript
// expression giving the send function), the environment and the settings override.
std::string PageRuntimeScript(const ShellOptions& options, std::string_view transport_script);
// An embedded file of the runtime folder ("runtime/page_runtime.js", ...); empty when absent.
std::string_view EmbeddedRuntimeFile(std::string_view path);

// The log of the window shell: debug level, into standard error (the log file once redirected).
spdlog::logger& ShellLog();

}  // namespace varnix::window
