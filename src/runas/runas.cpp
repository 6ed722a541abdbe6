/*
 * Quotes commands for a shell and picks the platform's administrator runner.
 */
#include "runas/runas.h"

namespace varnix::runas {

std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellCommandLine(const run::Command& cmd) {
  std::string line = ShellQuote(cmd.path);
  // Only path and args enter the line, not env or dir.
  for (const auto& arg : cmd.args) line += " " + ShellQuote(arg);
  return line;
}

std::unique_ptr<AdministratorRunner> For(Platform platform) {
  return platform == Platform::kDarwin ? NewDarwinRunner() : NewLinuxRunner();
}

errors::Status RunAs(const run::Command& cmd, Platform platform) {
  return For(platform)->Run(cmd);
}

}  // namespace varnix::runas
