// varnix: the desktop application.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/flags.h"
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
  int status = parsed.flags.daemon ? app::runDaemon() : app::runApp();
  // Everything of ours is shut down, logged and flushed by now. Ending here, without running the
  // destructors of static objects, keeps the window toolkit's own threads from tripping over
  // libraries that are being torn down under them.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}
