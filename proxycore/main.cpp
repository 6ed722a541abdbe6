// The reference core: a small stand-in for the outside proxy core, with its command line, its
// profile keys and its REST controller, that really proxies over loopback.
//
//   clash [-m] [-d DIR] [-f FILE] [-ext-ctl HOST:PORT] [-secret SECRET]
#include <malloc.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "controller.h"
#include "core.h"
#include "log_feed.h"
#include "os/signals.h"
#include "profile.h"

namespace {

struct Flags {
  std::string home_dir;
  std::string config_file;
  std::string controller;
  std::optional<std::string> secret;
};

// Flags as "-name value", "-name=value", with one or two dashes; "-m" takes no value.
std::optional<Flags> ParseFlags(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with('-')) return std::nullopt;
    arg.erase(0, arg.starts_with("--") ? 2 : 1);
    if (arg == "m") continue;
    auto eq = arg.find('=');
    if (eq != std::string::npos) {
      values[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      values[arg] = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  Flags flags{.home_dir = values.contains("d") ? values["d"] : "."};
  flags.config_file = values.contains("f") ? values["f"] : flags.home_dir + "/config.yaml";
  flags.controller = values["ext-ctl"];
  if (values.contains("secret")) flags.secret = values["secret"];
  for (const auto& [name, value] : values) {
    if (name != "d" && name != "f" && name != "ext-ctl" && name != "secret") return std::nullopt;
  }
  return flags;
}

// The core logs to its standard output and to the feed the controller streams.
std::shared_ptr<refcore::LogFeed> InitLogging() {
  auto feed = std::make_shared<refcore::LogFeed>();
  auto logger = std::make_shared<spdlog::logger>(
      "refcore", spdlog::sinks_init_list{std::make_shared<spdlog::sinks::stdout_sink_mt>(), feed});
  logger->set_pattern("time=\"%Y-%m-%dT%H:%M:%S%z\" level=%l msg=\"%v\"");
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  return feed;
}

int Run(const Flags& flags, std::shared_ptr<const refcore::LogFeed> logs) {
  std::ifstream in(flags.config_file, std::ios::binary);
  if (!in) {
    spdlog::error("read profile {}: cannot open", flags.config_file);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto profile = refcore::ParseProfile(text.str());
  if (!profile) {
    spdlog::error("Parse config error: {}", profile.error().Text());
    return 1;
  }
  // The command line's controller address and secret win over the profile's.
  refcore::Controller::Options options{
      .address = flags.controller.empty() ? profile->external_controller : flags.controller,
      .secret = flags.secret.value_or(profile->secret),
      .profile_path = std::filesystem::absolute(flags.config_file).string(),
      .silent = refcore::ApplyEnvironment(profile->behaviour).silent_controller,
      .logs = std::move(logs)};
  refcore::Core core(std::move(*profile), flags.home_dir);
  if (auto started = core.Start(); !started) return 1;
  std::unique_ptr<refcore::Controller> controller;
  if (!options.address.empty()) {
    if (options.silent) spdlog::warn("the controller is silent: it will answer no request");
    auto opened = refcore::Controller::Open(options, core);
    if (!opened) {
      spdlog::error("start controller: {}", opened.error().Text());
      return 1;
    }
    controller = std::move(*opened);
  }
  int signal = varnix::os::WaitForTerminationSignal();
  spdlog::info("received signal {}, shutting down", signal);
  controller.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas instead of one per thread up to 8 per core: a connection's first bytes are
  // relayed on a thread of their own, and every extra arena keeps what it freed to itself.
  ::mallopt(M_ARENA_MAX, 2);
  varnix::os::CatchTerminationSignals();
  // A peer that goes away mid-write is an error of that connection, not the end of the core.
  std::signal(SIGPIPE, SIG_IGN);
  auto logs = InitLogging();
  auto flags = ParseFlags(argc, argv);
  if (!flags) {
    spdlog::error("usage: clash [-m] [-d DIR] [-f FILE] [-ext-ctl HOST:PORT] [-secret SECRET]");
    return 2;
  }
  spdlog::info("reference core {} starting, home {}", refcore::kVersion, flags->home_dir);
  return Run(*flags, std::move(logs));
}
