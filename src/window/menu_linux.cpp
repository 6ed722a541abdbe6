// Linux: the menus of a GNOME program. The window hides to the tray when closed, so the
// application menu holds only About and Quit; the Edit menu holds what the page's text fields
// take (no "Paste and Match Style", no speech, which GTK programs do not have). Delete has no
// accelerator: Backspace and Delete keep their own meanings in the page's fields.
#include "window/locale.h"
#include "window/menu.h"

namespace varnix::window {

std::vector<Menu> BuildLinuxMenu(const std::string& product_name, const MenuActions& actions) {
  auto send = [&](NativeAction action) { return Sender(actions, action); };
  Menu app{.title = product_name,
           .items = {
               LocalisedItem("menu.main.about", "", actions.about),
               {},
               LocalisedItem("menu.main.quit", "CmdOrCtrl+q", actions.quit),
           }};
  Menu edit{
      .title = GetLocaleData("menu.edit.name"),
      .items = {
          LocalisedItem("menu.edit.undo", "CmdOrCtrl+z", send(NativeAction::kUndo)),
          LocalisedItem("menu.edit.redo", "CmdOrCtrl+Shift+z", send(NativeAction::kRedo)),
          {},
          LocalisedItem("menu.edit.cut", "CmdOrCtrl+x", send(NativeAction::kCut)),
          LocalisedItem("menu.edit.copy", "CmdOrCtrl+c", send(NativeAction::kCopy)),
          LocalisedItem("menu.edit.paste", "CmdOrCtrl+v", send(NativeAction::kPaste)),
          LocalisedItem("menu.edit.delete", "", send(NativeAction::kDelete)),
          {},
          LocalisedItem("menu.edit.select_all", "CmdOrCtrl+a", send(NativeAction::kSelectAll)),
      }};
  return {std::move(app), std::move(edit)};
}

}  // namespace varnix::window
