// The process-wide logger and the redirection of all output into a log file of the data directory.
#pragma once

#include <spdlog/common.h>

#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace varnix::logging {

using CloseFunc = std::function<void()>;

// Log lines as key-value text: time="..." level=info msg="...".
void InitConsoleLogging();

// InitLogOutputPath on <data directory>/<name>.
errors::Result<CloseFunc> InitLogOutput(std::string_view name);
// Truncates or creates the file (mode 0666), makes it the program's standard output and error
// (iostreams, the logger, and the outputs handed to child processes), and adds the breadcrumb
// hook. Output written straight to descriptors 1 and 2, such as a crash trace, still goes there.
// The returned function closes the file and puts the outputs back.
errors::Result<CloseFunc> InitLogOutputPath(const std::string& path);

// The descriptors a child process gets as its standard output and error.
int ChildStdoutFd();
int ChildStderrFd();
// The standard error children get while no log file is open: the one the program was started
// with, once its own goes to the crash monitor.
void SetConsoleStderrFd(int fd);

// The name of a logger level as crash-report breadcrumbs and the core's log stream give it:
// debug, info, warning, error or fatal.
std::string_view BreadcrumbLevel(spdlog::level::level_enum level);

}  // namespace varnix::logging
