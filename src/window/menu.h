// The application menu, the Edit menu and the tray menu, built from localised texts, and the
// close hook of the main window.
#pragma once

#include <functional>
#include <vector>

#include "core/platform.h"
#include "window/shell.h"

namespace varnix::window {

// What the menu items do; the edit items send their NativeAction to the shell.
struct MenuActions {
  std::function<void()> about;
  std::function<void()> quit;
  std::function<void(NativeAction)> send;
};

// The application menu (titled with the product name) and the Edit menu, in that order, with the
// items the platform's own programs have: menu_darwin.cpp (macOS's, hiding and speech included)
// and menu_linux.cpp (a GNOME program's: no hiding of other programs, no speech).
std::vector<Menu> BuildMenu(const std::string& product_name, const MenuActions& actions,
                            Platform platform = kHostPlatform);
std::vector<Menu> BuildDarwinMenu(const std::string& product_name, const MenuActions& actions);
std::vector<Menu> BuildLinuxMenu(const std::string& product_name, const MenuActions& actions);

// An item labelled with the text of `key` in the user's language.
MenuItem LocalisedItem(std::string_view key, std::string accelerator, std::function<void()> action);
// What sends `action` to the shell through `actions.send`.
std::function<void()> Sender(const MenuActions& actions, NativeAction action);
// Applies the menus to the shell.
void ApplyMenu(Shell& shell, const std::string& product_name, const MenuActions& actions);
// Sets the tray's menu (the one quit item "退出") and makes a click on the tray run `display`.
std::vector<MenuItem> HandleTrayMenu(Shell& shell, std::function<void()> display,
                                     std::function<void()> quit);
// The close hook: hides the window and refuses the close.
bool AppShouldClose(Shell& shell);

}  // namespace varnix::window
