/*
 * Builds errors as shared nodes whose text is composed once, at creation, and turns call stacks
 * into readable text. Wrapping copies the cause into a new node, so a chain can be walked through
 * Cause. Trace adds a stack as bare addresses, which is cheap; names and lines are looked up only
 * when Frames is called, usually through Format with "+v". WriteStack takes a separate path and
 * prints the current stack straight to a descriptor.
 */
#include "errors/errors.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varnix::errors {
namespace {

constexpr int kMaxFrames = 32;

backtrace_state* State() {
  // Created once, shared by all threads; reads the debug info of our own executable.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return state;
}

// The demangler allocates with malloc, hence the free deleter. A name that is not mangled, such as
// "main", comes back unchanged.
std::string Demangle(const char* name) {
  if (name == nullptr) return "???";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

// The fixed skip of 2 below counts real frames; if this function were inlined, a frame of interest
// would be dropped.
__attribute__((noinline)) Stack Stack::Capture(int skip) {
  struct Collect {
    std::vector<std::uintptr_t>* pcs;
    int to_skip;
  };
  Stack stack;
  Collect collect{&stack.pcs_, skip};
  // Skip this function and its caller (the wrapping function) as well.
  backtrace_simple(
      State(), 2,
      [](void* data, std::uintptr_t pc) {
        auto* c = static_cast<Collect*>(data);
        if (c->to_skip > 0) {
          --c->to_skip;
          return 0;
        }
        if (pc == 0 || pc == UINTPTR_MAX) return 0;  // the unwinder's end marker
        c->pcs->push_back(pc);
        // A nonzero result stops the walk, so a stack holds at most 32 addresses.
        return c->pcs->size() >= kMaxFrames ? 1 : 0;
      },
      [](void*, const char*, int) {}, &collect);
  return stack;
}

std::vector<Frame> Stack::Frames() const {
  std::vector<Frame> frames;
  for (auto pc : pcs_) {
    // The symbol table names the function in full; the debug info adds file, line and the
    // functions inlined at this address (innermost first).
    std::string symbol;
    backtrace_syminfo(
        State(), pc,
        [](void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
          if (name != nullptr) *static_cast<std::string*>(data) = Demangle(name);
        },
        [](void*, const char*, int) {}, &symbol);
    // One address can yield several frames when functions were inlined there; this marks where its
    // frames begin.
    size_t first = frames.size();
    backtrace_pcinfo(
        State(), pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
          static_cast<std::vector<Frame>*>(data)->push_back(
              {function ? Demangle(function) : "", file ? file : "???", line});
          return 0;
        },
        [](void*, const char*, int) {}, &frames);
    // An address without debug info still gets one entry, so it is not lost from the trace.
    if (frames.size() == first) frames.push_back({"", "???", 0});
    // The symbol belongs to the outermost function, which comes last: with g inlined into f the
    // frames are g, f, and f gets the full name.
    if (!symbol.empty()) frames.back().function = symbol;
    for (size_t i = first; i < frames.size(); ++i) {
      if (frames[i].function.empty()) frames[i].function = fmt::format("0x{:x}", pc);
    }
  }
  return frames;
}

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{.text = std::move(text)})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Context "open" and cause "denied" give "open: denied".
  return Error(std::make_shared<Node>(Node{.text = fmt::format("{}: {}", context, cause.Text()),
                                           .cause = std::make_shared<const Error>(cause)}));
}

Error Error::Http(int status, std::string message) {
  // Initialisers run in order, so the text is formatted before message is moved from.
  return Error(
      std::make_shared<Node>(Node{.text = fmt::format("code={}, message={}", status, message),
                                  .http_status = status,
                                  .http_message = std::move(message)}));
}

Error Error::WithStack(const Error& cause, Stack stack) {
  return Error(std::make_shared<Node>(Node{.text = cause.Text(),
                                           .cause = std::make_shared<const Error>(cause),
                                           .stack = std::move(stack)}));
}

__attribute__((noinline)) Error Trace(const Error& err) {
  // An error that already has a stack keeps it, as that one lies closer to the origin.
  if (err.StackTrace() != nullptr) return err;
  return Error::WithStack(err, Stack::Capture());
}

Error FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  // Lower case lets the reason follow a colon: "lstat x: no such file or directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return Error(path.empty() ? fmt::format("{}: {}", op, reason)
                            : fmt::format("{} {}: {}", op, path, reason));
}

void WriteStack(int fd, int skip) {
  backtrace_full(
      State(), skip + 1,
      [](void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
        int out = *static_cast<int*>(data);
        char text[1024];
        int n = function != nullptr ? std::snprintf(text, sizeof text, "%s\n\t%s:%d\n", function,
                                                    file ? file : "???", line)
                                    : std::snprintf(text, sizeof text, "0x%lx\n\t???:0\n",
                                                    static_cast<unsigned long>(pc));
        // snprintf returns the length it needed, not what fitted: for 1500 only the 1023 bytes in
        // the buffer are written.
        if (n > 0) (void)!::write(out, text, std::min(static_cast<size_t>(n), sizeof text - 1));
        return 0;
      },
      [](void*, const char*, int) {}, &fd);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // As signed char, UTF-8 bytes would be negative and fall under the control character test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);  // UTF-8 passes through as printable text
        }
    }
  }
  return out + "\"";
}

std::string Format(const Error& err, std::string_view verb) {
  if (verb == "q") return Quote(err.Text());
  if (verb != "+v" || err.StackTrace() == nullptr) return err.Text();
  // The cause is printed first, with its own stacks, then this node's stack. Its text is left out
  // because WithStack copied it from the cause.
  return (err.Cause() ? Format(*err.Cause(), "+v") : err.Text()) + FormatStack(*err.StackTrace());
}

std::string FormatStack(const Stack& stack) {
  std::string out;
  for (const auto& frame : stack.Frames()) {
    // Each frame begins with a newline, so the result can be appended directly to a message.
    out += fmt::format("\n{}\n\t{}:{}", frame.function, frame.file, frame.line);
  }
  return out;
}

}  // namespace varnix::errors
