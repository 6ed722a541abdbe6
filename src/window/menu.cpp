#include "window/menu.h"

#include "window/locale.h"

namespace varnix::window {
namespace {

MenuItem Separator() {
  return {};
}

MenuItem Item(std::string_view key, std::string accelerator, std::function<void()> action) {
  return {.label = GetLocaleData(key),
          .accelerator = std::move(accelerator),
          .action = std::move(action)};
}

}  // namespace

std::vector<Menu> BuildMenu(const std::string& product_name, const MenuActions& actions) {
  auto send = [&](NativeAction action) { return [send = actions.send, action] { send(action); }; };
  Menu app{
      .title = product_name,
      .items = {
          Item("menu.main.about", "", actions.about),
          Separator(),
          Item("menu.main.hide", "CmdOrCtrl+h", send(NativeAction::kHideApplication)),
          Item("menu.main.hide_others", "CmdOrCtrl+OptionOrAlt+h", send(NativeAction::kHideOthers)),
          Item("menu.main.unhide", "", send(NativeAction::kShowAll)),
          Separator(),
          Item("menu.main.quit", "CmdOrCtrl+q", actions.quit),
      }};
  MenuItem speech{.label = GetLocaleData("menu.edit.speech.name"),
                  .submenu = {
                      Item("menu.edit.speech.start_speaking", "CmdOrCtrl+OptionOrAlt+Shift+.",
                           send(NativeAction::kStartSpeaking)),
                      Item("menu.edit.speech.stop_speaking", "CmdOrCtrl+OptionOrAlt+Shift+,",
                           send(NativeAction::kStopSpeaking)),
                  }};
  Menu edit{.title = GetLocaleData("menu.edit.name"),
            .items = {
                Item("menu.edit.undo", "CmdOrCtrl+z", send(NativeAction::kUndo)),
                Item("menu.edit.redo", "CmdOrCtrl+Shift+z", send(NativeAction::kRedo)),
                Separator(),
                Item("menu.edit.cut", "CmdOrCtrl+x", send(NativeAction::kCut)),
                Item("menu.edit.copy", "CmdOrCtrl+c", send(NativeAction::kCopy)),
                Item("menu.edit.paste", "CmdOrCtrl+v", send(NativeAction::kPaste)),
                Item("menu.edit.paste_and_match_style", "CmdOrCtrl+OptionOrAlt+Shift+v",
                     send(NativeAction::kPasteAndMatchStyle)),
                Item("menu.edit.delete", "backspace", send(NativeAction::kDelete)),
                Item("menu.edit.select_all", "CmdOrCtrl+a", send(NativeAction::kSelectAll)),
                Separator(),
                std::move(speech),
            }};
  return {std::move(app), std::move(edit)};
}

void ApplyMenu(Shell& shell, const std::string& product_name, const MenuActions& actions) {
  shell.SetApplicationMenu(BuildMenu(product_name, actions));
}

std::vector<MenuItem> HandleTrayMenu(Shell& shell, std::function<void()> display,
                                     std::function<void()> quit) {
  std::vector<MenuItem> items = {{.label = "退出", .action = std::move(quit)}};
  shell.SetTray(items, std::move(display));
  return items;
}

bool AppShouldClose(Shell& shell) {
  shell.HideWindow();
  return false;
}

}  // namespace varnix::window
