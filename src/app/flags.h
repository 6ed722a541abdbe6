// The command line of varnix: six boolean flags, parsed the way Go's flag package does
// ("-x", "--x", "-x=true"; parsing stops at the first non-flag argument or after "--").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::app {

struct Flags {
  bool autorun = false;
  bool devtool = false;
  bool daemon = false;
  bool installdriver = false;
  bool uninstalldriver = false;
  bool testnetfilter = false;
};

struct ParsedFlags {
  Flags flags;
  std::vector<std::string> rest;   // arguments after the flags
  std::optional<int> exit_status;  // set when the program must end: 0 for help, 2 for a bad flag
  std::string message;             // what to print on standard error before ending
};

ParsedFlags ParseFlags(std::string_view program, const std::vector<std::string>& args);
std::string Usage(std::string_view program);

// The parsed flags of this process, read by the window.
const Flags& CurrentFlags();
void SetCurrentFlags(const Flags& flags);

}  // namespace varnix::app
