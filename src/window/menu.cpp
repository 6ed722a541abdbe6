/*
 * Builds the menu bar for a platform and the tray menu, hands both to the shell, and answers a
 * window close by hiding the window.
 */
#include "window/menu.h"

#include "window/locale.h"

namespace varnix::window {

MenuItem LocalisedItem(std::string_view key, std::string accelerator,
                       std::function<void()> action) {
  return {.label = GetLocaleData(key),
          .accelerator = std::move(accelerator),
          .action = std::move(action)};
}

std::function<void()> Sender(const MenuActions& actions, NativeAction action) {
  // Copies `send` out of `actions`, so the menu item can still call it after `actions` is gone.
  return [send = actions.send, action] { send(action); };
}

std::vector<Menu> BuildMenu(const std::string& product_name, const MenuActions& actions,
                            Platform platform) {
  return platform == Platform::kDarwin ? BuildDarwinMenu(product_name, actions)
                                       : BuildLinuxMenu(product_name, actions);
}

void ApplyMenu(Shell& shell, const std::string& product_name, const MenuActions& actions) {
  shell.SetApplicationMenu(BuildMenu(product_name, actions));
}

std::vector<MenuItem> HandleTrayMenu(Shell& shell, std::function<void()> display,
                                     std::function<void()> quit) {
  std::vector<MenuItem> items = {{.label = "退出", .action = std::move(quit)}};
  // Passed as a copy because the list is also returned; GtkShell puts its `display` entry into
  // that copy only.
  shell.SetTray(items, std::move(display));
  return items;
}

bool AppShouldClose(Shell& shell) {
  shell.HideWindow();
  // False refuses the close, so the hidden window survives and ShowWindow can bring it back.
  return false;
}

}  // namespace varnix::window
