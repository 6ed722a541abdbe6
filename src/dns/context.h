// Cancellation scopes for DNS exchanges: a context is done when it or one of its parents is
// cancelled or its deadline has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "errors/errors.h"

namespace varnix::dns {

// A point in time; the zero value means "no deadline".
using Deadline = std::chrono::steady_clock::time_point;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The empty root: never cancelled, no deadline.
  static Context Background();

  // A child cancelled by the returned function (and by everything that cancels this one).
  std::pair<Context, CancelFunc> WithCancel() const;
  // The same with a deadline as well; a zero deadline adds none.
  std::pair<Context, CancelFunc> WithDeadline(Deadline deadline) const;

  bool Done() const { return Err().has_value(); }
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<errors::Error> Err() const;
  // The earliest deadline of this context and its parents; zero when none.
  Deadline deadline() const;

 private:
  struct Node {
    std::atomic<bool> canceled{false};
    Deadline deadline{};
    std::shared_ptr<const Node> parent;
  };
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace varnix::dns
