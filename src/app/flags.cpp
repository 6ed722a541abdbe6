/*
 * Turns the command-line arguments into Flags and keeps one set of them for the whole process.
 * kFlagDefs drives both the parser and the usage text, so a new flag needs a field in Flags and a
 * row in that table. ParseFlags neither prints nor exits: it hands an exit status and a message
 * back for the caller to act on.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include <array>

namespace varnix::app {
namespace {

struct FlagDef {
  const char* name;
  const char* help;
  bool Flags::*field;
};

// Sorted by name, as the usage text lists them.
constexpr std::array kFlagDefs = {
    FlagDef{"autorun", "Start in autorun mode", &Flags::autorun},
    FlagDef{"daemon", "Run daemon", &Flags::daemon},
    FlagDef{"devtool", "Open devtool", &Flags::devtool},
    FlagDef{"installdriver", "Install driver", &Flags::installdriver},
    FlagDef{"testnetfilter", "Test netfilter", &Flags::testnetfilter},
    FlagDef{"uninstalldriver", "Uninstall driver", &Flags::uninstalldriver},
};

std::optional<bool> ParseBool(std::string_view text) {
  for (auto yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (auto no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

Flags current_flags;

}  // namespace

std::string Usage(std::string_view program) {
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const auto& def : kFlagDefs) text += fmt::format("  -{}\n    \t{}\n", def.name, def.help);
  return text;
}

ParsedFlags ParseFlags(std::string_view program, const std::vector<std::string>& args) {
  ParsedFlags parsed;
  auto fail = [&](std::string message) {
    parsed.exit_status = 2;
    parsed.message = std::move(message) + "\n" + Usage(program);
    return parsed;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is not a flag and ends the parsing, as the first plain word does.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const FlagDef* def = nullptr;
    for (const auto& candidate : kFlagDefs) {
      if (name == candidate.name) def = &candidate;
    }
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        parsed.exit_status = 0;
        parsed.message = Usage(program);
        return parsed;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    bool value = true;
    // A value can only follow "=": "-daemon=false" gives false, while in "-daemon false" the flag
    // is true and the word "false" ends the flags. An empty value, as in "-daemon=", is an error.
    if (eq != std::string_view::npos) {
      auto text = body.substr(eq + 1);
      auto parsed_value = ParseBool(text);
      if (!parsed_value) {
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", text, name));
      }
      value = *parsed_value;
    }
    // When a flag is repeated, the last one wins.
    parsed.flags.*(def->field) = value;
  }
  // Here `i` is at the first non-flag argument or just past "--": for "-daemon", "--", "x" it is
  // 2, and the rest is "x".
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

const Flags& CurrentFlags() {
  return current_flags;
}
void SetCurrentFlags(const Flags& flags) {
  current_flags = flags;
}

}  // namespace varnix::app
