/*
 * Fixes the command-line rules of ParseFlags, which turns arguments into a set of booleans plus
 * the arguments left over. A result without an exit status means that the program goes on; with
 * one, it should print the message and end. Usage builds the help text that those messages
 * contain.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace varnix::app {
namespace {

// One or two dashes are equal, and a value needs an equals sign, with 1, T, true, F and false
// among the accepted spellings. The last setting wins, so "-autorun" followed by "-autorun=false"
// ends up false. A lone dash counts as an ordinary argument and stays in the rest, while "--" is
// dropped.
TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, {}, {}},
      {{"-autorun"}, {.autorun = true}, {}},
      {{"--daemon"}, {.daemon = true}, {}},
      {{"-devtool=true", "--installdriver=1"}, {.devtool = true, .installdriver = true}, {}},
      {{"-autorun", "-autorun=false"}, {}, {}},
      {{"-uninstalldriver=T", "-testnetfilter=F"}, {.uninstalldriver = true}, {}},
      // Parsing stops at the first non-flag argument and after "--".
      {{"-autorun", "file", "-daemon"}, {.autorun = true}, {"file", "-daemon"}},
      {{"--", "-daemon"}, {}, {"-daemon"}},
      {{"-", "-daemon"}, {}, {"-", "-daemon"}},
      // A separate "false" is an argument, not the flag's value.
      {{"-autorun", "false"}, {.autorun = true}, {"false"}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseFlags("varnix", c.args);
    // The message is printed on failure because it says why parsing refused the arguments.
    EXPECT_FALSE(parsed.exit_status.has_value()) << parsed.message;
    EXPECT_EQ(parsed.flags.autorun, c.want.autorun);
    EXPECT_EQ(parsed.flags.devtool, c.want.devtool);
    EXPECT_EQ(parsed.flags.daemon, c.want.daemon);
    EXPECT_EQ(parsed.flags.installdriver, c.want.installdriver);
    EXPECT_EQ(parsed.flags.uninstalldriver, c.want.uninstalldriver);
    EXPECT_EQ(parsed.flags.testnetfilter, c.want.testnetfilter);
    EXPECT_EQ(parsed.rest, c.rest);
  }
}

// Asking for help ends with status 0, and a bad argument with status 2.
TEST(Flags, HelpAndErrorsEndTheProgram) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"-h"}, 0, "Usage of varnix:"},
      {{"--help"}, 0, "Usage of varnix:"},
      {{"-foo"}, 2, "flag provided but not defined: -foo"},
      {{"-autorun=maybe"}, 2, "invalid boolean value \"maybe\" for -autorun: parse error"},
      {{"---daemon"}, 2, "bad flag syntax: ---daemon"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseFlags("varnix", c.args);
    ASSERT_TRUE(parsed.exit_status.has_value()) << c.args[0];
    EXPECT_EQ(*parsed.exit_status, c.status);
    // The usage text follows the first line, so that line is compared alone.
    EXPECT_EQ(parsed.message.substr(0, parsed.message.find('\n')), c.first_line);
    // A mistaken flag gets the full usage as well, not just its error line.
    EXPECT_NE(parsed.message.find(Usage("varnix")), std::string::npos);
  }
}

TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  // The flags are listed in alphabetical order, with each help text on a line of its own after
  // four spaces and a tab. A new flag changes this text.
  EXPECT_EQ(Usage("varnix"),
            "Usage of varnix:\n"
            "  -autorun\n    \tStart in autorun mode\n"
            "  -daemon\n    \tRun daemon\n"
            "  -devtool\n    \tOpen devtool\n"
            "  -installdriver\n    \tInstall driver\n"
            "  -testnetfilter\n    \tTest netfilter\n"
            "  -uninstalldriver\n    \tUninstall driver\n");
}

}  // namespace
}  // namespace varnix::app
