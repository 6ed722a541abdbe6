// Who holds the TCP listener that connections to 127.0.0.1 at a port reach: before the app sends
// its core's controller secret there, it makes sure no other user took the port first.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "errors/errors.h"

namespace varnix::os {

enum class ListenerOwner {
  kNobody,       // nothing listens there yet
  kThisUser,     // every listener there belongs to the user asked about
  kAnotherUser,  // some listener there belongs to another user
  kUnknown,      // the system does not tell
};

ListenerOwner LoopbackListenerOwner(std::uint16_t port, uid_t user);

}  // namespace varnix::os
