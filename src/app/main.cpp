// varnix: the desktop application.
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/startup.h"
#include "crash/safe.h"
#include "dns/client.h"
#include "logging/logging.h"
#include "os/signals.h"

int main(int argc, char** argv) {
  using namespace varnix;
  // Two malloc arenas instead of one per thread up to 8 per core: the request and background
  // threads allocate little, and every extra arena keeps its freed memory to itself.
  ::mallopt(M_ARENA_MAX, 2);
  dns::InitDNSoverHTTPS();  // before anything else looks up a host name
  os::CatchTerminationSignals();
  logging::InitConsoleLogging();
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
  crash::ExitProcess(status);
}
