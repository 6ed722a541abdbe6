/*
 * Runs a virtual X server and looks at its windows by calling command-line tools with DISPLAY set
 * for each call. Waiting is done by polling those tools. The rest ends programs gently and reads
 * process facts from /proc.
 */
#include "support/x_display.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/eventually.h"

namespace varnix::testing {
namespace {

using namespace std::chrono_literals;

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

XDisplay::XDisplay() {
  // -noreset: the server stays as it is when its last client leaves between two tests, rather
  // than resetting while the next program tries to connect.
  server_ = std::make_unique<Child>(
      "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24",
                                                "-nolisten", "tcp", "-noreset"});
  auto number = server_->ReadLine(20s);
  // On this return, and when no client connects in time, name_ is left unset.
  if (!number || number->empty()) return;
  // The number is announced once the server listens; a client's connection is the proof.
  auto connects = [&] {
    return RunToEnd("/usr/bin/xdotool", {"getdisplaygeometry"}, {"DISPLAY=:" + *number}, 5s)
               .status == 0;
  };
  if (Eventually(connects, 20s, 50ms)) name_ = ":" + *number;
}

std::string XDisplay::Xdotool(const std::vector<std::string>& args) const {
  auto finished = RunToEnd("/usr/bin/xdotool", args, {"DISPLAY=" + name_}, 20s);
  return finished.out;
}

std::vector<std::string> XDisplay::VisibleWindows(const std::string& class_name) const {
  std::istringstream ids(Xdotool({"search", "--onlyvisible", "--classname", class_name}));
  std::vector<std::string> found;
  // xdotool prints one window id per line; no match leaves the list empty.
  for (std::string id; std::getline(ids, id);) {
    if (!id.empty()) found.push_back(id);
  }
  return found;
}

std::optional<std::string> XDisplay::WaitForWindow(const std::string& class_name,
                                                   std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  Eventually(
      [&] {
        // The id is stored by the check that saw it, so the caller gets that window without a
        // second search.
        if (auto ids = VisibleWindows(class_name); !ids.empty()) found = ids.front();
        return found.has_value();
      },
      timeout, 50ms);
  return found;
}

bool XDisplay::WaitUntilNoWindow(const std::string& class_name,
                                 std::chrono::milliseconds timeout) const {
  return Eventually([&] { return VisibleWindows(class_name).empty(); }, timeout, 50ms);
}

bool XDisplay::Screenshot(const std::string& path) const {
  auto finished =
      RunToEnd("/usr/bin/import", {"-display", name_, "-window", "root", path}, {}, 30s);
  // The file is checked as well as the status, so success means there is an image to open.
  return finished.status == 0 && std::filesystem::exists(path);
}

Program::~Program() {
  // A zero timeout still checks once, so a program that has already exited gets no signal. One
  // that outlasts the 30 seconds below is killed by Child's destructor.
  if (Wait(0ms)) return;
  Signal(SIGTERM);
  Wait(30s);
}

std::vector<int> Descendants(int pid) {
  std::vector<std::pair<int, int>> parents;  // (pid, parent)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    // Only the all-digit entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself contain spaces or ")", so the fields
    // are read from after the last one. "42 (a) b) S 7" gives state S and parent 7.
    auto after_name = line.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(line.substr(after_name + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<int> found = {pid};
  // The list grows while it is walked, hence the index. With 11 a child of 10 and 12 a child of
  // 11, starting at 10 it becomes 10, 11, 12, and the start is dropped at the end.
  for (size_t i = 0; i < found.size(); ++i) {
    for (auto [child, parent] : parents) {
      if (parent == found[i]) found.push_back(child);
    }
  }
  found.erase(found.begin());
  return found;
}

long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of "VmRSS:"; stol passes over the blanks and stops before the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  // Zero stands for a process that is gone or has no such line.
  return 0;
}

std::string CommandName(int pid) {
  // Linux cuts this name to 15 characters, so longer program names do not compare equal.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return Trim(name);
}

}  // namespace varnix::testing
