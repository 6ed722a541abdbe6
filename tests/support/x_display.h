// A private X display (Xvfb on a free display number) for programs with a window, and the X tools
// the tests look at windows with (xdotool, ImageMagick's import).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

namespace varnix::testing {

class XDisplay {
 public:
  // Starts Xvfb; name() is empty when it could not start.
  XDisplay();
  const std::string& name() const { return name_; }  // ":N"

  // The ids of the mapped windows whose class name is `class_name`.
  std::vector<std::string> VisibleWindows(const std::string& class_name) const;
  // Waits until a window of the class is mapped (or, with visible=false, until none is).
  std::optional<std::string> WaitForWindow(const std::string& class_name,
                                           std::chrono::milliseconds timeout) const;
  bool WaitUntilNoWindow(const std::string& class_name, std::chrono::milliseconds timeout) const;
  // xdotool with these arguments on this display; its standard output.
  std::string Xdotool(const std::vector<std::string>& args) const;
  // Saves the whole screen as a PNG file; true when it worked.
  bool Screenshot(const std::string& path) const;

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
};

// A program under test that, when the test ends while it still runs, is asked to stop (SIGTERM,
// which its crash-output monitor passes on to the program itself) and waited for: killing the
// monitor alone would leave the program running.
class Program : public Child {
 public:
  using Child::Child;
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
};

// The pids of a process's descendants, read from /proc.
std::vector<int> Descendants(int pid);
// Resident memory of a process in KiB, 0 when it is gone.
long ResidentKiB(int pid);
// The command name of a process ("" when it is gone).
std::string CommandName(int pid);

}  // namespace varnix::testing
