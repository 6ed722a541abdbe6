// Start-up, memory and idle CPU of `varnix` next to a bare WebKitGTK window (varnix_bare_window)
// showing a static page as large as the page `varnix` loads first, both on one private X display
// and measured the same way from outside:
//
//   exec -> window mapped    the window's MapNotify on the display
//   exec -> first paint      the first frame of the window with text on it (many colours)
//   exec -> page settled     the last frame that changed before the window stayed still for 1 s
//   PSS / anonymous memory   /proc/<pid>/smaps_rollup of each process of the tree, 15 s after exec
//   idle CPU                 utime + stime of the application and web processes over a period
//
// `varnix` runs with a fresh home, the sign-in screen open, no daemon, and the simulated world as
// its outside (DNS over HTTPS, metadata, provider). Runs alternate between the two programs. Then
// `varnix` runs signed in, with the service daemon and its core beside it, the connection home
// screen open and connected in system-proxy mode ("dashboard": memory and idle CPU only). The
// medians are printed as one JSON object on standard output.
//
//   varnix_startup_bench [--runs N] [--dashboard-runs N] [--idle-seconds S]
//                        [--memory-after-seconds S]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macro of that name would rewrite our error types below.
#undef Status
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/platform.h"
#include "database/sqlite_database.h"
#include "os/paths.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/world.h"
#include "support/x_display.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using varnix::testing::Child;
using varnix::testing::TempDir;

struct Options {
  int runs = 5;
  int dashboard_runs = 1;
  int idle_seconds = 60;
  int memory_after_seconds = 15;
};

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- The page of the baseline -------------------------------------------------------------------

// What the window loads before its first paint: index.html and the scripts and style sheets it
// names.
std::size_t FirstLoadBytes(const fs::path& dist) {
  auto index = ReadAll(dist / "index.html");
  std::size_t total = index.size();
  static const std::regex kReference(R"re((?:src|href)="/?(assets/[^"]+\.(?:js|css))")re");
  for (std::sregex_iterator it(index.begin(), index.end(), kReference), end; it != end; ++it) {
    std::error_code error;
    auto size = fs::file_size(dist / (*it)[1].str(), error);
    if (!error) total += size;
  }
  return total;
}

// A static sign-in form padded with an inline script comment to `bytes`.
fs::path WriteStaticPage(const fs::path& folder, std::size_t bytes) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in</title>"
      "<style>body{font-family:sans-serif;margin:48px}input,button{display:block;margin:12px 0;"
      "padding:8px;width:320px}</style></head><body><h1>Sign in</h1>"
      "<p>Sign in with your account to connect.</p>"
      "<input placeholder=\"E-mail\"><input type=\"password\" placeholder=\"Password\">"
      "<button>Sign in</button><script>/*";
  const std::string end = "*/</script></body></html>";
  if (page.size() + end.size() < bytes) page.append(bytes - page.size() - end.size(), 'x');
  page += end;
  auto path = folder / "page.html";
  std::ofstream(path, std::ios::binary) << page;
  return path;
}

// --- Processes ----------------------------------------------------------------------------------

pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const fs::path& output) {
  std::vector<std::string> argv_storage{path};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage(env);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(env.begin(), env.end(),
                                [&](const std::string& own) { return own.starts_with(name); });
    if (!replaced) env_storage.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  auto tree = varnix::testing::Descendants(pid);
  ::kill(pid, SIGTERM);
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (int child : tree) ::kill(child, SIGKILL);  // whatever the program left behind
}

// The named fields of /proc/<pid>/smaps_rollup, in KiB.
std::map<std::string, long> MemoryKiB(int pid) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::map<std::string, long> fields;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    fields[line.substr(0, colon)] = std::stol(line.substr(colon + 1));
  }
  return fields;
}

// utime + stime of a process in seconds.
double CpuSeconds(int pid) {
  auto stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processes of a program's tree by role: "monitor" (the crash monitor, or the started process
// when it only watches its child), "app" (the process with the window), "web", "network", "other".
std::map<std::string, std::vector<int>> Roles(pid_t started) {
  std::map<std::string, std::vector<int>> roles;
  std::vector<int> own{started};
  for (int pid : varnix::testing::Descendants(started)) {
    auto name = varnix::testing::CommandName(pid);
    if (name.starts_with("WebKitWebProces")) {
      roles["web"].push_back(pid);
    } else if (name.starts_with("WebKitNetworkPr")) {
      roles["network"].push_back(pid);
    } else if (name == "varnix-monitor") {
      roles["monitor"].push_back(pid);
    } else if (name == varnix::testing::CommandName(started)) {
      own.push_back(pid);
    } else {
      roles["other"].push_back(pid);
    }
  }
  // A process of the same program under the started one is the monitored application.
  if (own.size() > 1) {
    roles["monitor"].push_back(own.front());
    roles["app"].assign(own.begin() + 1, own.end());
  } else {
    roles["app"] = own;
  }
  return roles;
}

// --- The display --------------------------------------------------------------------------------

class Watcher {
 public:
  explicit Watcher(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_ != nullptr) XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
  }
  ~Watcher() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }

  // The first top-level window of at least 400x300 mapped from now on.
  std::optional<Window> WaitForMap(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type != MapNotify || event.xmap.override_redirect) continue;
        XWindowAttributes attributes;
        if (XGetWindowAttributes(x_, event.xmap.window, &attributes) != 0 &&
            attributes.width >= 400 && attributes.height >= 300) {
          return event.xmap.window;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // A coarse sample of the window's pixels below its top 40 (where `varnix` has its menu bar);
  // empty when it cannot be read.
  std::vector<unsigned long> Sample(Window window) {
    constexpr int kTop = 40;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x_, window, &attributes) == 0 || attributes.height <= kTop) return {};
    XImage* image = XGetImage(x_, window, 0, kTop, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height - kTop), AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    std::vector<unsigned long> pixels;
    for (int y = 0; y < attributes.height - kTop; y += 2) {
      for (int x = 0; x < attributes.width; x += 2) pixels.push_back(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return pixels;
  }

  std::pair<int, int> Size(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  void Drain() {
    while (XPending(x_) > 0) {
      XEvent event;
      XNextEvent(x_, &event);
    }
  }

 private:
  Display* x_;
};

// Text on a page shows as many colours (anti-aliasing); an empty window has one or two.
bool HasText(const std::vector<unsigned long>& pixels) {
  std::unordered_set<unsigned long> colours;
  for (auto pixel : pixels) {
    colours.insert(pixel);
    if (colours.size() >= 24) return true;
  }
  return false;
}

// Frames differ when more than 0.2 % of the sampled pixels changed (a blinking caret does not).
bool Differ(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
  if (a.size() != b.size()) return true;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.size(); ++i) changed += a[i] != b[i] ? 1 : 0;
  return changed * 500 > a.size();
}

// --- Figures of a running program -------------------------------------------------------------

// PSS and anonymous memory of each role, and the thread count of the app process.
void MeasureMemory(std::map<std::string, std::vector<int>>& roles, nlohmann::json& result) {
  for (const auto& [role, pids] : roles) {
    long pss = 0, anonymous = 0;
    for (int member : pids) {
      auto memory = MemoryKiB(member);
      pss += memory["Pss"];
      anonymous += memory["Anonymous"];
    }
    result["pss_mb"][role] = static_cast<double>(pss) / 1024;
    result["anon_mb"][role] = static_cast<double>(anonymous) / 1024;
  }
  result["threads"] = std::stoi(
      std::regex_replace(ReadAll("/proc/" + std::to_string(roles["app"].front()) + "/status"),
                         std::regex(R"([\s\S]*\nThreads:\s*(\d+)[\s\S]*)"), "$1"));
}

// CPU time of the app and web processes over `seconds` of idling, in per cent of one core: the
// sum, and each role on its own.
void MeasureIdle(std::map<std::string, std::vector<int>>& roles, int seconds,
                 nlohmann::json& result) {
  auto cpu = [&](const std::string& role) {
    double total = 0;
    for (int member : roles[role]) total += CpuSeconds(member);
    return total;
  };
  double app = cpu("app"), web = cpu("web");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  app = (cpu("app") - app) * 100 / seconds;
  web = (cpu("web") - web) * 100 / seconds;
  result["idle_cpu_percent"] = app + web;
  result["idle_cpu_percent_of"]["app"] = app;
  result["idle_cpu_percent_of"]["web"] = web;
}

// --- One run ------------------------------------------------------------------------------------

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// First paint, then the page settled: no change for a second (at most 20 s after `start`).
void WatchPaint(Watcher& watcher, Window window, Clock::time_point start, nlohmann::json& result) {
  std::vector<unsigned long> last;
  auto last_change = Clock::now();
  bool painted = false;
  while (Clock::now() - start < 20s) {
    auto frame = watcher.Sample(window);
    auto now = Clock::now();
    if (!painted && HasText(frame)) {
      painted = true;
      result["first_paint_ms"] = Millis(now - start);
    }
    if (Differ(frame, last)) {
      last = std::move(frame);
      last_change = now;
    } else if (painted && now - last_change >= 1s) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (painted) result["settled_ms"] = Millis(last_change - start);
  watcher.Drain();
}

nlohmann::json MeasureOnce(const Program& program, const std::string& display,
                           const Options& options, bool measure_idle, const fs::path& logs) {
  TempDir home;
  auto env = program.env;
  env.insert(env.end(),
             {"HOME=" + home.path().string(), "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
              "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "DISPLAY=" + display, "NO_AT_BRIDGE=1"});
  Watcher watcher(display);
  nlohmann::json result = nlohmann::json::object();
  if (!watcher.ok()) return {{"error", "cannot open the display"}};
  auto start = Clock::now();
  pid_t pid = Spawn(program.path, program.args, env, logs / (program.name + ".log"));
  if (pid < 0) return {{"error", "cannot start " + program.path}};
  auto window = watcher.WaitForMap(start + 60s);
  if (!window) {
    Stop(pid);
    return {{"error", "no window within 60 s"}};
  }
  result["mapped_ms"] = Millis(Clock::now() - start);

  WatchPaint(watcher, *window, start, result);
  std::this_thread::sleep_until(start + std::chrono::seconds(options.memory_after_seconds));
  auto roles = Roles(pid);
  MeasureMemory(roles, result);
  if (measure_idle) MeasureIdle(roles, options.idle_seconds, result);
  Stop(pid);
  return result;
}

// The requests the page makes each second while idle. Sign-in: the core information and the
// settings state, each polled once every 2 s. Dashboard: the watchdog's five checks, each asking
// the core information and the core's version through the relay, plus the core information, the
// settings state and the node list, each once every 2 s.
constexpr double kSignInRequestsPerSecond = 1.0;
constexpr double kDashboardRequestsPerSecond = 5 * 2 + 3 * 0.5;

// --- The dashboard, open and connected -----------------------------------------------------------

// The demo scenario's account: its products' nodes are named as the provider names them (a flag
// first), so the dashboard lists them and marks the current one, as a user sees it.
constexpr const char* kScenario = "demo.json";
constexpr const char* kLogin = "demo@nuvrel.test";
constexpr const char* kPassword = "try nuvrel";

// A desktop session of its own under `home`: a session bus (the desktop's proxy settings live
// behind it) and an unlocked keyring that takes the account's password.
class DesktopSession {
 public:
  explicit DesktopSession(const fs::path& home)
      : env_{"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
             "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME="},
        bus_("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, env_) {
    auto address = bus_.ReadLine(10s);
    if (!address) throw std::runtime_error("no session bus: " + bus_.Stderr());
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
    keyring_ = std::make_unique<Child>(
        "/bin/sh",
        std::vector<std::string>{
            "-c",
            "echo bench | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
        env_);
    for (auto deadline = Clock::now() + 10s; !Has("org.freedesktop.secrets");) {
      if (Clock::now() > deadline) throw std::runtime_error("the keyring never joined the bus");
      std::this_thread::sleep_for(50ms);
    }
  }
  const std::vector<std::string>& env() const { return env_; }

  // The desktop's proxy mode as gsettings prints it ("'none'", "'manual'").
  std::string ProxyMode() const {
    auto finished = varnix::testing::RunToEnd("/usr/bin/gsettings",
                                              {"get", "org.gnome.system.proxy", "mode"}, env_);
    return finished.out.substr(0, finished.out.find('\n'));
  }

 private:
  bool Has(const std::string& name) const {
    auto finished = varnix::testing::RunToEnd(
        "/usr/bin/dbus-send",
        {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:" + name},
        env_);
    return finished.out.find("boolean true") != std::string::npos;
  }

  std::vector<std::string> env_;
  Child bus_;
  std::unique_ptr<Child> keyring_;
};

// Leaves `home` as the page leaves it after signing in to the world's account and choosing the
// system-proxy mode: the account's record with its products in the state store (the password in
// the record moves to the keyring when the page restores it).
void SignIn(const fs::path& home, const varnix::testing::World& world) {
  const auto& info = world.info();
  auto settings = nlohmann::json::parse(ReadAll(info.at("settings_file").get<std::string>()));
  std::string endpoint = settings.at("fallback_endpoints").at(0);
  auto host = endpoint.substr(0, endpoint.find(':'));
  auto answer = varnix::testing::RunToEnd(
      "/usr/bin/curl",
      {"-sSf", "--cacert", info.at("ca_file").get<std::string>(), "--resolve",
       endpoint + ":127.0.0.1", "-G", "--data-urlencode", std::string("username=") + kLogin,
       "--data-urlencode", std::string("pwd=") + kPassword,
       "https://" + endpoint + "/User/UserCLogin"});
  auto products = nlohmann::json::parse(answer.out, nullptr, false);
  if (answer.status != 0 || !products.is_object() || !products["msg"].is_array()) {
    throw std::runtime_error("the world's provider did not sign in " + host + ": " + answer.err);
  }
  auto data = varnix::os::DataDirFor(home, "", varnix::Platform::kLinux);
  fs::create_directories(data);
  auto store =
      varnix::database::OpenSqliteDatabase((data / varnix::database::kDatabaseFile).string());
  if (!store) throw std::runtime_error("cannot open the state store");
  nlohmann::json user = {{"email", kLogin},
                         {"password", kPassword},
                         {"profiles", products["msg"]},
                         {"currentProfile", 0}};
  (void)(*store)->Write("app.state.user", user.dump());
  (void)(*store)->Write("app.state.settings", R"({"runMode":"system_proxy"})");
}

// Clicks the connect button: the middle of the left column (8 of 14 parts of the width) of the
// connection home screen.
void ClickConnect(const varnix::testing::XDisplay& display, Watcher& watcher, Window window) {
  auto [width, height] = watcher.Size(window);
  auto id = std::to_string(window);
  display.Xdotool({"windowfocus", id, "mousemove", "--window", id, std::to_string(width * 2 / 7),
                   std::to_string(height / 2), "click", "1"});
}

// `varnix` signed in, with the service daemon and its core beside it in a mount namespace of their
// own, the connection home screen open and connected in system-proxy mode: memory after the
// connection stands, and idle CPU over `idle_seconds` while the page polls the app and the core.
nlohmann::json MeasureDashboard(const varnix::testing::XDisplay& display,
                                const varnix::testing::World& world, const Options& options,
                                const fs::path& logs) {
  TempDir home;
  DesktopSession session(home.path());
  SignIn(home.path(), world);
  auto env = session.env();
  env.insert(env.end(), {"DISPLAY=" + display.name(), "NO_AT_BRIDGE=1",
                         "VARNIX_SETTINGS_FILE=" + world.SettingsFile()});
  const std::string script =
      "\"$1\" run >/dev/null 2>>\"$2\" &\n"
      "for i in $(seq 200); do [ -S /run/nuvrel-network/NuvrelNetworkService.sock ] && break; "
      "sleep 0.05; done\n"
      "exec \"$3\"";
  Watcher watcher(display.name());
  if (!watcher.ok()) return {{"error", "cannot open the display"}};
  auto start = Clock::now();
  pid_t pid =
      Spawn(PRIVATE_RUN_BIN,
            {"/bin/sh", "-c", script, "sh", ORVALD_BIN, (logs / "orvald.log").string(), VARNIX_BIN},
            env, logs / "dashboard.log");
  if (pid < 0) return {{"error", "cannot start the daemon and varnix"}};
  auto window = watcher.WaitForMap(start + 60s);
  if (!window) {
    Stop(pid);
    return {{"error", "no window within 60 s"}};
  }
  nlohmann::json result = nlohmann::json::object();
  WatchPaint(watcher, *window, start, result);
  // The button takes clicks once the profile is in the core; the proxy setting shows the connect.
  auto deadline = Clock::now() + 60s;
  for (auto next_click = Clock::now(); session.ProxyMode() != "'manual'";) {
    if (Clock::now() > deadline) {
      Stop(pid);
      return {{"error", "not connected within 60 s"}};
    }
    if (Clock::now() >= next_click) {
      ClickConnect(display, watcher, *window);
      next_click = Clock::now() + 10s;
    }
    std::this_thread::sleep_for(200ms);
  }
  result["connected_ms"] = Millis(Clock::now() - start);
  std::this_thread::sleep_for(std::chrono::seconds(options.memory_after_seconds));
  auto roles = Roles(pid);
  MeasureMemory(roles, result);
  MeasureIdle(roles, options.idle_seconds, result);
  Stop(pid);
  return result;
}

// The median of each number over the runs (for nested objects, member by member).
nlohmann::json Medians(const std::vector<nlohmann::json>& runs) {
  nlohmann::json out = nlohmann::json::object();
  std::map<std::string, std::vector<double>> values;
  for (const auto& run : runs) {
    auto flat = run.flatten();
    for (const auto& item : flat.items()) {
      if (item.value().is_number()) values[item.key()].push_back(item.value().get<double>());
    }
  }
  for (auto& [key, list] : values) {
    std::sort(list.begin(), list.end());
    auto middle = list.size() / 2;
    out[key] = list.size() % 2 ? list[middle] : (list[middle - 1] + list[middle]) / 2;
  }
  return out.unflatten();
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    int value = std::stoi(argv[i + 1]);
    if (name == "--runs") options.runs = std::max(0, value);
    if (name == "--dashboard-runs") options.dashboard_runs = std::max(0, value);
    if (name == "--idle-seconds") options.idle_seconds = std::max(1, value);
    if (name == "--memory-after-seconds") options.memory_after_seconds = std::max(1, value);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  varnix::testing::XDisplay display;
  if (display.name().empty()) {
    std::cerr << "startup bench: Xvfb could not start\n";
    return 1;
  }
  varnix::testing::World world(kScenario);
  TempDir files;
  auto page = WriteStaticPage(files.path(), FirstLoadBytes(VARNIX_DIST_DIR));
  std::vector<Program> programs{
      {"bare", BARE_WINDOW_BIN, {page.string()}, {}},
      {"varnix", VARNIX_BIN, {}, {"VARNIX_SETTINGS_FILE=" + world.SettingsFile()}},
  };
  std::map<std::string, std::vector<nlohmann::json>> runs;
  for (int run = 0; run < options.runs; ++run) {
    for (const auto& program : programs) {
      auto result =
          MeasureOnce(program, display.name(), options, run == options.runs - 1, files.path());
      std::cerr << program.name << " run " << run + 1 << ": " << result.dump() << "\n";
      if (result.contains("error")) {
        std::cerr << ReadAll(files.path() / (program.name + ".log"));
        return 1;
      }
      runs[program.name].push_back(result);
    }
  }
  // The same pages' requests from a bare window: what the requests alone cost on this platform.
  std::vector<std::pair<std::string, double>> fetching;
  if (options.runs > 0) fetching.emplace_back("bare_fetching_signin", kSignInRequestsPerSecond);
  if (options.dashboard_runs > 0) {
    fetching.emplace_back("bare_fetching_dashboard", kDashboardRequestsPerSecond);
  }
  for (const auto& [name, rate] : fetching) {
    Program program{name, BARE_WINDOW_BIN, {page.string(), std::to_string(rate)}, {}};
    auto result = MeasureOnce(program, display.name(), options, true, files.path());
    std::cerr << name << ": " << result.dump() << "\n";
    if (result.contains("error")) {
      std::cerr << ReadAll(files.path() / (name + ".log"));
      return 1;
    }
    result["requests_per_second"] = rate;
    runs[name].push_back(result);
  }
  for (int run = 0; run < options.dashboard_runs; ++run) {
    auto result = MeasureDashboard(display, world, options, files.path());
    std::cerr << "dashboard run " << run + 1 << ": " << result.dump() << "\n";
    if (result.contains("error")) {
      std::cerr << ReadAll(files.path() / "dashboard.log") << ReadAll(files.path() / "orvald.log");
      return 1;
    }
    runs["dashboard"].push_back(result);
  }
  nlohmann::json summary = {{"runs", options.runs},
                            {"idle_seconds", options.idle_seconds},
                            {"memory_after_seconds", options.memory_after_seconds},
                            {"page_bytes", fs::file_size(page)}};
  for (const auto& [name, list] : runs) summary[name] = Medians(list);
  std::cout << summary.dump() << "\n";
  return 0;
}
