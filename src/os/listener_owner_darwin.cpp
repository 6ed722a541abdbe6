// macOS: the core runs as the superuser under the daemon, and no system file lists sockets with
// their owners; the controller is trusted by its secret alone there.
#include "os/listener_owner.h"

namespace varnix::os {

ListenerOwner LoopbackListenerOwner(std::uint16_t, uid_t) {
  return ListenerOwner::kUnknown;
}

}  // namespace varnix::os
