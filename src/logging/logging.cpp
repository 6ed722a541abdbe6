/*
 * Writes log lines as key-value text to the console or to a log file and switches between the two.
 * Opening a file moves the iostreams, the descriptors meant for child processes and the default
 * logger over to it, and the logger then also feeds crash breadcrumbs. The returned function
 * undoes this and lets go of the file last, because the logger and the child descriptors refer to
 * it until then.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <memory>
#include <mutex>

#include "crash/safe.h"
#include "os/fd.h"
#include "os/paths.h"

namespace varnix::logging {
namespace {

std::atomic<int> child_stdout{STDOUT_FILENO};
std::atomic<int> console_stderr{STDERR_FILENO};
std::atomic<int> child_stderr{STDERR_FILENO};

// The level as a log line names it: the breadcrumb's name, but trace keeps its own.
std::string_view LevelName(spdlog::level::level_enum level) {
  return level == spdlog::level::trace ? "trace" : BreadcrumbLevel(level);
}

// Text that needs no quotes in a key-value line.
bool IsBareWord(std::string_view text) {
  if (text.empty()) return false;
  // The bytes are taken as unsigned char because std::isalnum is undefined for negative values,
  // which a plain char above 127 can have.
  for (unsigned char c : text) {
    if (!std::isalnum(c) &&
        std::string_view("-._/@^+").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// time="2026-12-15T02:07:29Z" level=info msg="AppVersion: 810"
class KeyValueFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    auto time = std::chrono::system_clock::to_time_t(msg.time);
    std::tm utc{};
    // The pattern ends in a fixed Z, so the time has to be UTC, not local.
    gmtime_r(&time, &utc);
    fmt::format_to(std::back_inserter(dest), "time=\"{:%Y-%m-%dT%H:%M:%SZ}\" level={} msg={}\n",
                   utc, LevelName(msg.level),
                   IsBareWord(text) ? std::string(text) : errors::Quote(text));
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<KeyValueFormatter>();
  }
};

// Writes log lines to a descriptor we own.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    (void)os::WriteAll(fd_, std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  // Borrowed: the buffer in StreamRedirect closes it, so the logger must drop this sink first.
  int fd_;
};

// Every logged line at info level or above becomes a crash-report breadcrumb.
class LogBreadcrumbsHook final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // The info threshold is the logger's, set in InstallLogger. With null_mutex the sink takes no
  // lock, so several threads can be in here at once.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    crash::AddBreadcrumb({.category = "log",
                          .level = std::string(BreadcrumbLevel(msg.level)),
                          .message = std::string(msg.payload.data(), msg.payload.size()),
                          .timestamp = msg.time});
  }
  void flush_() override {}
};

void InstallLogger(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  // Comes after the sinks are in place, since spdlog passes the formatter on to the sinks the
  // logger has.
  logger->set_formatter(std::make_unique<KeyValueFormatter>());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

// Points std::cout, std::cerr and std::clog at a descriptor until restored.
class StreamRedirect {
 public:
  explicit StreamRedirect(int fd)
      : buffer_(fd, std::ios::out),
        old_out_(std::cout.rdbuf(&buffer_)),
        old_err_(std::cerr.rdbuf(&buffer_)),
        old_log_(std::clog.rdbuf(&buffer_)) {
    std::cout << std::unitbuf;  // keep printed text in order with the logger's lines
  }
  ~StreamRedirect() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
    std::clog.rdbuf(old_log_);
  }
  StreamRedirect(const StreamRedirect&) = delete;
  StreamRedirect& operator=(const StreamRedirect&) = delete;

 private:
  // Must stay the first member: it has to exist before the initializers of the pointers below hand
  // it to the streams. It is also destroyed only after the destructor has put the old buffers
  // back.
  __gnu_cxx::stdio_filebuf<char> buffer_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
  std::streambuf* old_log_;
};

}  // namespace

std::string_view BreadcrumbLevel(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warning";
    case spdlog::level::err:
      return "error";
    // Takes in spdlog's critical.
    default:
      return "fatal";
  }
}

void InitConsoleLogging() {
  // This sink writes to C's stderr, which StreamRedirect does not touch. Without the breadcrumb
  // hook, console lines leave no breadcrumbs.
  InstallLogger({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
}

errors::Result<CloseFunc> InitLogOutput(std::string_view name) {
  auto dir = os::GetDataPath();
  if (!dir) return std::unexpected(errors::Error::Wrap("Get data path", dir.error()));
  return InitLogOutputPath((std::filesystem::path(*dir) / name).string());
}

errors::Result<CloseFunc> InitLogOutputPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(
        errors::Error::Wrap("Create output file", errors::FromErrno("open", path, errno)));
  }
  // The stream buffer flushes and closes the descriptor when the redirect ends.
  auto redirect = std::make_shared<StreamRedirect>(fd);
  child_stdout = fd;
  child_stderr = fd;
  // The logger and the streams share one descriptor and so one file offset: neither overwrites the
  // other's text.
  InstallLogger({std::make_shared<FdSink>(fd), std::make_shared<LogBreadcrumbsHook>()});
  // std::function needs a copyable target, hence the shared_ptr around the redirect, which cannot
  // be copied.
  return CloseFunc([redirect]() mutable {
    // A second call does nothing.
    if (!redirect) return;
    InitConsoleLogging();
    child_stdout = STDOUT_FILENO;
    // Read at closing time, because SetConsoleStderrFd may have changed it while the file was
    // open.
    child_stderr = console_stderr.load();
    redirect.reset();
  });
}

int ChildStdoutFd() {
  return child_stdout;
}
int ChildStderrFd() {
  return child_stderr;
}
void SetConsoleStderrFd(int fd) {
  // With both at 2, a call with 7 makes both 7. With a log file open on 5, child_stderr differs
  // from the previous 2 and stays 5; closing the file then brings in the 7.
  int previous = console_stderr.exchange(fd);
  child_stderr.compare_exchange_strong(previous, fd);  // unless a log file is open
}

}  // namespace varnix::logging
