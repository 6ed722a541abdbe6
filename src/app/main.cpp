// varnix: the desktop application.
#include <iostream>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/startup.h"
#include "core/logging.h"
#include "core/signals.h"
#include "dns/client.h"

int main(int argc, char** argv) {
  using namespace varnix;
  dns::InitDNSoverHTTPS();  // before anything else looks up a host name
  helper::CatchTerminationSignals();
  helper::InitConsoleLogging();
  auto parsed = app::ParseFlags(argv[0], std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.exit_status) {
    std::cerr << parsed.message;
    return *parsed.exit_status;
  }
  app::SetCurrentFlags(parsed.flags);
  return parsed.flags.daemon ? app::runDaemon() : app::runApp();
}
