// macOS: the application menu and the Edit menu as Mac programs have them.
#include "window/locale.h"
#include "window/menu.h"

namespace varnix::window {

// Assembles both macOS menus from localised items. About and Quit run the caller's own callbacks,
// while every other command gets its callback from Sender, which passes a NativeAction to the
// shell. A default-constructed item stands between the groups of a menu.
std::vector<Menu> BuildDarwinMenu(const std::string& product_name, const MenuActions& actions) {
  // Holding `actions` by reference is enough, because this lambda is only called inside the
  // function; the items keep what Sender returns, not the lambda.
  auto send = [&](NativeAction action) { return Sender(actions, action); };
  Menu app{.title = product_name,
           .items = {
               LocalisedItem("menu.main.about", "", actions.about),
               {},
               LocalisedItem("menu.main.hide", "CmdOrCtrl+h", send(NativeAction::kHideApplication)),
               LocalisedItem("menu.main.hide_others", "CmdOrCtrl+OptionOrAlt+h",
                             send(NativeAction::kHideOthers)),
               LocalisedItem("menu.main.unhide", "", send(NativeAction::kShowAll)),
               {},
               LocalisedItem("menu.main.quit", "CmdOrCtrl+q", actions.quit),
           }};
  // A parent item: it has a label and a submenu but no action or accelerator of its own. Built
  // first so that it can be moved in as the last Edit item.
  MenuItem speech{
      .label = GetLocaleData("menu.edit.speech.name"),
      .submenu = {
          LocalisedItem("menu.edit.speech.start_speaking", "CmdOrCtrl+OptionOrAlt+Shift+.",
                        send(NativeAction::kStartSpeaking)),
          LocalisedItem("menu.edit.speech.stop_speaking", "CmdOrCtrl+OptionOrAlt+Shift+,",
                        send(NativeAction::kStopSpeaking)),
      }};
  // Delete is the one item here whose accelerator has no modifier.
  Menu edit{
      .title = GetLocaleData("menu.edit.name"),
      .items = {
          LocalisedItem("menu.edit.undo", "CmdOrCtrl+z", send(NativeAction::kUndo)),
          LocalisedItem("menu.edit.redo", "CmdOrCtrl+Shift+z", send(NativeAction::kRedo)),
          {},
          LocalisedItem("menu.edit.cut", "CmdOrCtrl+x", send(NativeAction::kCut)),
          LocalisedItem("menu.edit.copy", "CmdOrCtrl+c", send(NativeAction::kCopy)),
          LocalisedItem("menu.edit.paste", "CmdOrCtrl+v", send(NativeAction::kPaste)),
          LocalisedItem("menu.edit.paste_and_match_style", "CmdOrCtrl+OptionOrAlt+Shift+v",
                        send(NativeAction::kPasteAndMatchStyle)),
          LocalisedItem("menu.edit.delete", "backspace", send(NativeAction::kDelete)),
          LocalisedItem("menu.edit.select_all", "CmdOrCtrl+a", send(NativeAction::kSelectAll)),
          {},
          std::move(speech),
      }};
  // The moves fill the initializer list, and the vector then copies both menus out of it, so Menu
  // has to stay copyable.
  return {std::move(app), std::move(edit)};
}

}  // namespace varnix::window
