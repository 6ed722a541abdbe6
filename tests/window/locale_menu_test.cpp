// Locale detection, the menu texts and the two menus with their accelerators and actions.
#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"
#include "window/locale.h"
#include "window/menu.h"

namespace varnix::window {
namespace {

using testing::ScopedEnv;

// Checks how the environment's language settings choose the texts, and what the menus built from
// them contain and do. A Language object sets the environment for its scope and has to exist
// before GetLocale, GetLocaleData or BuildMenu is called. The menu tests flatten the built items
// with Rows, compare labels and accelerators row by row, then run the actions against callbacks
// that write down what they were asked. The last test covers the parser for the page's messages,
// which does not depend on the language.
struct Language {
  // All four are set, even where a test cares about one, because each can influence which language
  // is chosen and the developer's own values would otherwise leak in.
  ScopedEnv language, all, messages, lang;
  Language(const char* language_list, const char* lang_value)
      : language("LANGUAGE", language_list),
        all("LC_ALL", ""),
        messages("LC_MESSAGES", ""),
        lang("LANG", lang_value) {}
};

// The expected value is the first entry of the list, cut at the first "_", "-", "." or "@" and put
// in lower case: "zh_CN:en_US" becomes "zh_CN" and then "zh", and "PT_br" becomes "pt". LANGUAGE
// goes before LANG, and with neither set, or with "C", the answer is "en".
TEST(Locale, BaseLanguageOfTheFirstPreferredLanguage) {
  struct Case {
    const char* language;
    const char* lang;
    const char* locale;
  } cases[] = {
      {"", "", "en"},
      {"", "C", "en"},
      {"", "de_DE.UTF-8", "de"},
      {"zh_CN:en_US", "en_US.UTF-8", "zh"},
      {"zh-Hant-TW", "", "zh"},
      {"PT_br", "", "pt"},
      {"", "sr_RS@latin", "sr"},
  };
  for (const auto& c : cases) {
    Language language(c.language, c.lang);
    EXPECT_EQ(GetLocale(), c.locale) << c.language << " / " << c.lang;
  }
}

// Only the first preferred language counts: "en_GB:zh_CN" stays English although Chinese comes
// second in the list and is also in LANG. The region makes no difference, so zh_TW gets the same
// texts as zh_CN. A key without a text comes back as itself.
TEST(Locale, ChineseHasItsOwnTextsAndEveryOtherLanguageEnglish) {
  struct Case {
    const char* language;
    const char* lang;
    const char* quit;
    const char* edit;
  } cases[] = {
      {"", "en_US.UTF-8", "Quit Nuvrel Network", "Edit"},
      {"", "de_DE.UTF-8", "Quit Nuvrel Network", "Edit"},
      {"", "zh_CN.UTF-8", "退出 Nuvrel Network", "编辑"},
      {"zh_TW:en", "en_US.UTF-8", "退出 Nuvrel Network", "编辑"},
      {"en_GB:zh_CN", "zh_CN.UTF-8", "Quit Nuvrel Network", "Edit"},
  };
  for (const auto& c : cases) {
    Language language(c.language, c.lang);
    EXPECT_EQ(GetLocaleData("menu.main.quit"), c.quit) << c.language << " / " << c.lang;
    EXPECT_EQ(GetLocaleData("menu.edit.name"), c.edit) << c.language << " / " << c.lang;
    EXPECT_EQ(GetLocaleData("menu.no.such.key"), "menu.no.such.key") << c.lang;
  }
}

struct Row {
  std::string label;
  std::string accelerator;
};

// Turns a menu into a flat list that can be compared by index. A separator becomes "-", and the
// items of a submenu follow their parent with "> " in front. It goes one level deep, so anything
// nested further would not appear in the rows.
std::vector<Row> Rows(const std::vector<MenuItem>& items) {
  std::vector<Row> rows;
  for (const auto& item : items) {
    rows.push_back({item.IsSeparator() ? "-" : item.label, item.accelerator});
    for (const auto& inner : item.submenu) rows.push_back({"> " + inner.label, inner.accelerator});
  }
  return rows;
}

TEST(Menus, MacOSMenusWithTheirItemsAndAccelerators) {
  // German has no texts of its own, so the English labels below also show the fallback at work in
  // a whole menu.
  Language language("", "de_DE.UTF-8");
  // Both lists are declared before the menus because the callbacks refer to them and must not
  // outlive them.
  std::vector<std::string> done;
  std::vector<NativeAction> sent;
  auto menus = BuildMenu("Nuvrel Network",
                         {.about = [&] { done.push_back("about"); },
                          .quit = [&] { done.push_back("quit"); },
                          .send = [&](NativeAction action) { sent.push_back(action); }},
                         Platform::kDarwin);
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_EQ(menus[0].title, "Nuvrel Network");
  EXPECT_EQ(menus[1].title, "Edit");
  std::vector<Row> app = {{"About Nuvrel Network", ""},
                          {"-", ""},
                          {"Hide Nuvrel Network", "CmdOrCtrl+h"},
                          {"Hide Others", "CmdOrCtrl+OptionOrAlt+h"},
                          {"Show All", ""},
                          {"-", ""},
                          {"Quit Nuvrel Network", "CmdOrCtrl+q"}};
  // Eleven items give thirteen rows, since Speech adds its two inner ones.
  std::vector<Row> edit = {{"Undo", "CmdOrCtrl+z"},
                           {"Redo", "CmdOrCtrl+Shift+z"},
                           {"-", ""},
                           {"Cut", "CmdOrCtrl+x"},
                           {"Copy", "CmdOrCtrl+c"},
                           {"Paste", "CmdOrCtrl+v"},
                           {"Paste and Match Style", "CmdOrCtrl+OptionOrAlt+Shift+v"},
                           {"Delete", "backspace"},
                           {"Select All", "CmdOrCtrl+a"},
                           {"-", ""},
                           {"Speech", ""},
                           {"> Start Speaking", "CmdOrCtrl+OptionOrAlt+Shift+."},
                           {"> Stop Speaking", "CmdOrCtrl+OptionOrAlt+Shift+,"}};
  for (auto [menu, expected] : {std::pair{&menus[0], &app}, std::pair{&menus[1], &edit}}) {
    auto rows = Rows(menu->items);
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(rows.size(), expected->size()) << menu->title;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].label, (*expected)[i].label) << menu->title << " " << i;
      EXPECT_EQ(rows[i].accelerator, (*expected)[i].accelerator) << rows[i].label;
    }
  }

  // Every item with an action does what its row says.
  auto run_all = [](const std::vector<MenuItem>& items, auto& self) -> void {
    // A lambda cannot name itself, so it gets itself as a second argument to descend into
    // submenus. Items without an action are passed over, but their submenu is still walked, which
    // is how the two speech items are reached.
    for (const auto& item : items) {
      if (item.action) item.action();
      self(item.submenu, self);
    }
  };
  run_all(menus[0].items, run_all);
  run_all(menus[1].items, run_all);
  EXPECT_EQ(done, (std::vector<std::string>{"about", "quit"}));
  using enum NativeAction;
  // The order is that of the rows, first the application menu and then Edit. About and Quit have
  // callbacks of their own and so do not appear here.
  EXPECT_EQ(sent, (std::vector<NativeAction>{kHideApplication, kHideOthers, kShowAll, kUndo, kRedo,
                                             kCut, kCopy, kPaste, kPasteAndMatchStyle, kDelete,
                                             kSelectAll, kStartSpeaking, kStopSpeaking}));
}

// A GNOME program's menus, in the user's language: nothing that hides other programs, no speech.
TEST(Menus, LinuxMenusFollowGnomeAndTheLanguage) {
  // Each row holds both complete menus for one language. Compared with macOS, Delete has no
  // accelerator, Select All stands behind its own separator, and Paste and Match Style is absent.
  struct Case {
    const char* lang;
    std::vector<Row> app, edit;
  } cases[] = {
      {"en_US.UTF-8",
       {{"About Nuvrel Network", ""}, {"-", ""}, {"Quit Nuvrel Network", "CmdOrCtrl+q"}},
       {{"Undo", "CmdOrCtrl+z"},
        {"Redo", "CmdOrCtrl+Shift+z"},
        {"-", ""},
        {"Cut", "CmdOrCtrl+x"},
        {"Copy", "CmdOrCtrl+c"},
        {"Paste", "CmdOrCtrl+v"},
        {"Delete", ""},
        {"-", ""},
        {"Select All", "CmdOrCtrl+a"}}},
      {"zh_CN.UTF-8",
       {{"关于 Nuvrel Network", ""}, {"-", ""}, {"退出 Nuvrel Network", "CmdOrCtrl+q"}},
       {{"撤销", "CmdOrCtrl+z"},
        {"重做", "CmdOrCtrl+Shift+z"},
        {"-", ""},
        {"剪切", "CmdOrCtrl+x"},
        {"复制", "CmdOrCtrl+c"},
        {"粘贴", "CmdOrCtrl+v"},
        {"删除", ""},
        {"-", ""},
        {"全选", "CmdOrCtrl+a"}}},
  };
  for (const auto& c : cases) {
    // Created anew in each round, ahead of BuildMenu, so that the menus are built in that row's
    // language.
    Language language("", c.lang);
    std::vector<NativeAction> sent;
    int quits = 0;
    auto menus = BuildMenu("Nuvrel Network",
                           {.about = [] {},
                            .quit = [&] { ++quits; },
                            .send = [&](NativeAction action) { sent.push_back(action); }},
                           Platform::kLinux);
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[0].title, "Nuvrel Network");
    for (auto [menu, expected] : {std::pair{&menus[0], &c.app}, std::pair{&menus[1], &c.edit}}) {
      auto rows = Rows(menu->items);
      ASSERT_EQ(rows.size(), expected->size()) << c.lang << " " << menu->title;
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].label, (*expected)[i].label) << c.lang << " " << i;
        EXPECT_EQ(rows[i].accelerator, (*expected)[i].accelerator) << rows[i].label;
      }
    }
    // A plain loop is enough here: a submenu would have added rows of its own, and the size check
    // above would have stopped the test.
    for (const auto& item : menus[0].items) {
      if (item.action) item.action();
    }
    for (const auto& item : menus[1].items) {
      if (item.action) item.action();
    }
    // Exactly one item may quit; one wired to the wrong callback would change this count or the
    // list below.
    EXPECT_EQ(quits, 1);
    using enum NativeAction;
    EXPECT_EQ(sent,
              (std::vector<NativeAction>{kUndo, kRedo, kCut, kCopy, kPaste, kDelete, kSelectAll}));
  }
}

TEST(PageMessages, ParsedOrRefused) {
  auto emit = ParsePageMessage(R"({"type":"emit","event":"app:frontend:ready","data":{"a":1}})");
  ASSERT_TRUE(emit);
  EXPECT_EQ(emit->type, "emit");
  EXPECT_EQ(emit->event, "app:frontend:ready");
  // The braces build the object {"a":1}, because a list of pairs that each start with a string
  // becomes a JSON object.
  EXPECT_EQ(emit->data, nlohmann::json({{"a", 1}}));
  auto url = ParsePageMessage(R"({"type":"openURL","url":"https://example.test/"})");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->url, "https://example.test/");
  // The refused texts are an empty one, an array instead of an object, an object without a type, a
  // type that is not a string, and JSON that breaks off. They share one error prefix, so callers
  // can report them alike.
  for (const char* bad : {"", "[]", "{}", R"({"type":3})", "{not json"}) {
    auto parsed = ParsePageMessage(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().Text().starts_with("not a page message: ")) << bad;
  }
}

}  // namespace
}  // namespace varnix::window
