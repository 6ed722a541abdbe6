// The application menu, the Edit menu and the tray menu, built from localised texts, and the
// close hook of the main window.
#pragma once

#include <functional>
#include <vector>

#include "window/shell.h"

namespace varnix::window {

// What the menu items do; the edit items send their NativeAction to the shell.
struct MenuActions {
  std::function<void()> about;
  std::function<void()> quit;
  std::function<void(NativeAction)> send;
};

// The application menu (titled with the product name) and the Edit menu, in that order.
std::vector<Menu> BuildMenu(const std::string& product_name, const MenuActions& actions);
// Applies the menus to the shell.
void ApplyMenu(Shell& shell, const std::string& product_name, const MenuActions& actions);
// Sets the tray's menu (the one quit item "退出") and makes a click on the tray run `display`.
std::vector<MenuItem> HandleTrayMenu(Shell& shell, std::function<void()> display,
                                     std::function<void()> quit);
// The close hook: hides the window and refuses the close.
bool AppShouldClose(Shell& shell);

}  // namespace varnix::window
