// The application without a window: its loop waits for SIGTERM or SIGINT, the way a quit from the
// tray ends the loop of the windowed application.
#include <spdlog/spdlog.h>

#include "core/signals.h"
#include "window/app_service.h"

namespace varnix::window {
namespace {

class HeadlessApp final : public AppService {
 public:
  errors::Status Run() override {
    int signal = helper::WaitForTerminationSignal();
    spdlog::info("quit on signal {}", signal);
    return {};
  }
  void Quit() override { helper::RequestTermination(); }
  std::string SaveFileDialog(const SaveDialogOptions&) override { return {}; }
};

}  // namespace

errors::Result<std::shared_ptr<AppService>> NewApp(Registry&) {
  return std::make_shared<HeadlessApp>();
}

}  // namespace varnix::window
