/*
 * A context is a handle on a chain of nodes linked from child to parent. Cancelling marks a single
 * node, and Err and deadline walk up to the root, so children see a parent's cancellation but not
 * the reverse. Nothing is notified: running work has to ask.
 */
#include "dns/context.h"

namespace varnix::dns {

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  return WithDeadline(Deadline{});
}

std::pair<Context, CancelFunc> Context::WithDeadline(Deadline deadline) const {
  auto node = std::make_shared<Node>();
  node->deadline = deadline;
  node->parent = node_;
  // The function shares ownership of the node, so it may be called repeatedly or after the
  // contexts are gone.
  return {Context(node), [node] { node->canceled = true; }};
}

std::optional<errors::Error> Context::Err() const {
  for (const Node* node = node_.get(); node != nullptr; node = node->parent.get()) {
    if (node->canceled) return errors::Error("context canceled");
  }
  // Checked after the flags, so cancellation is reported even when the deadline has passed too.
  auto until = deadline();
  if (until != Deadline{} && std::chrono::steady_clock::now() >= until) {
    return errors::Error("context deadline exceeded");
  }
  return std::nullopt;
}

Deadline Context::deadline() const {
  Deadline earliest{};
  for (const Node* node = node_.get(); node != nullptr; node = node->parent.get()) {
    if (node->deadline != Deadline{} && (earliest == Deadline{} || node->deadline < earliest)) {
      earliest = node->deadline;
    }
  }
  return earliest;
}

}  // namespace varnix::dns
