// Errors as values: a message, an optional cause, and the call stack of the place where the error
// first left its subsystem (`Trace`).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::errors {

// One symbolised frame of a call stack.
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

// Return addresses of a call stack, symbolised on demand.
class Stack {
 public:
  // The stack of the caller of the function that calls Capture: `skip` more frames are dropped.
  static Stack Capture(int skip = 0);
  const std::vector<std::uintptr_t>& Addresses() const { return pcs_; }
  std::vector<Frame> Frames() const;

 private:
  std::vector<std::uintptr_t> pcs_;
};

class Error {
 public:
  explicit Error(std::string text);

  // "context: cause".
  static Error Wrap(std::string_view context, const Error& cause);
  // An error that carries an HTTP status for the router to answer with.
  static Error Http(int status, std::string message);
  // `cause` with a call stack; its text is the cause's text.
  static Error WithStack(const Error& cause, Stack stack);

  const std::string& Text() const { return node_->text; }
  // The wrapped error, or null.
  const Error* Cause() const { return node_->cause.get(); }
  // Status and message when this error itself is an HTTP error (not looked up through causes).
  std::optional<int> HttpStatus() const { return node_->http_status; }
  const std::string& HttpMessage() const { return node_->http_message; }
  // The stack when this error itself carries one.
  const Stack* StackTrace() const { return node_->stack ? &*node_->stack : nullptr; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::optional<int> http_status;
    std::string http_message;
    std::optional<Stack> stack;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

// A failed system call on a path, worded "<op> <path>: <reason>" (e.g. "open /x: permission
// denied").
Error FromErrno(std::string_view op, std::string_view path, int errnum);

// Attaches the caller's stack once: an error that already carries a stack is returned unchanged.
Error Trace(const Error& err);

template <class T>
Result<T> Trace(Result<T> result) {
  if (result) return result;
  return std::unexpected(Trace(result.error()));
}

// The frames of a stack, each as "\n<function>\n\t<file>:<line>".
std::string FormatStack(const Stack& stack);

// Writes the calling thread's stack to a descriptor, one frame as "<function>\n\t<file>:<line>\n",
// without allocating on the heap: usable from a fatal-signal handler.
void WriteStack(int fd, int skip);

// Double-quoted, with escapes, as the "%q" verb prints a string.
std::string Quote(std::string_view text);

// The error printed with a verb: "s" and "v" give the text, "q" the quoted text, "+v" the text
// followed by the stack, one frame as "\n<function>\n\t<file>:<line>".
std::string Format(const Error& err, std::string_view verb);

}  // namespace varnix::errors

// fmt support: "{}" the text, "{:q}" quoted, "{:+v}" with the stack.
template <>
struct fmt::formatter<varnix::errors::Error> {
  std::string_view verb = "v";
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    auto end = it;
    while (end != ctx.end() && *end != '}') ++end;
    if (end != it) verb = std::string_view(&*it, static_cast<size_t>(end - it));
    return end;
  }
  auto format(const varnix::errors::Error& err, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", varnix::errors::Format(err, verb));
  }
};
