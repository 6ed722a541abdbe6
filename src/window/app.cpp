// What the application configures on the window shell: the settings of the application and its
// window, the hand-over of "/api" requests to the local API, the events exchanged with the page,
// the window routes, the menus and the tray.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "api/backend.h"
#include "api/envelope.h"
#include "app/flags.h"
#include "core/platform.h"
#include "crash/safe.h"
#include "events/events.h"
#include "json/json.h"
#include "os/paths.h"
#include "os/process.h"
#include "settings/settings.h"
#include "window/app_service.h"
#include "window/asset_server.h"
#include "window/assets.h"
#include "window/menu.h"
#include "window/routes.h"

namespace varnix::window {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 812;
constexpr int kHeight = 608;
// The longest wait handed to crash::Flush when the shell reports a panic or fatal error, so
// ReportAndFlush can hold up its caller for this long.
constexpr auto kFlushLimit = 15s;

// Searches the tree from the start for an exactly equal path. An absent file and an empty one both
// give an empty view, so callers cannot tell them apart. The view points into the embedded data;
// nothing is copied.
std::string_view EmbeddedFileData(Assets tree, std::string_view path) {
  for (const auto& file : tree) {
    if (file.path == path) return file.data;
  }
  return {};
}

// The host as the page knows it: {"platform": "linux"|"darwin", "arch": "amd64"|"arm64"|...}.
nlohmann::json HostEnvironment() {
  // The kernel's machine names are mapped to the ones the page uses: "x86_64" becomes "amd64" and
  // "aarch64" becomes "arm64". Other names pass through unchanged, and a failing uname gives
  // "unknown".
  utsname host{};
  std::string arch = ::uname(&host) == 0 ? host.machine : "unknown";
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  return {{"platform", kHostPlatform == Platform::kDarwin ? "darwin" : "linux"}, {"arch", arch}};
}

// The settings the page reads at run time, when a local override is active.
nlohmann::json PageSettings() {
  const auto& current = settings::Current();
  // Without an override file the result is JSON null, which PageRuntimeScript writes into the
  // script as the literal null, not as an empty object.
  if (current.override_file.empty()) return nullptr;
  nlohmann::json page = {{"sentry_dsn", current.sentry_dsn},
                         {"provider_domain", current.provider_domain},
                         {"fallback_endpoints", current.fallback_endpoints},
                         {"metadata_host", current.metadata_host},
                         {"help_host", current.help_host},
                         {"delay_test_host", current.delay_test_host}};
  // The "demo_account" member is left out entirely when no login is set; the login alone decides,
  // so a password may be empty.
  if (!current.demo_login.empty()) {
    page["demo_account"] = {{"login", current.demo_login}, {"password", current.demo_password}};
  }
  return page;
}

// Only addresses a browser should open leave the application.
bool IsBrowserURL(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

// Serves both on_panic and on_fatal. The flush comes last so that it covers the error captured
// just before it.
void ReportAndFlush(const errors::Error& err) {
  spdlog::error("window shell: {}", err);
  crash::CaptureError(err);
  crash::Flush(kFlushLimit);
}

// Joins the shell, the event bus and the local API. Callbacks given to the shell, the bus, the
// menus and the router hold a plain pointer or reference to this object, so it must outlive their
// use. Until Build has succeeded shell_ is null, and the methods that reach the window must not be
// called.
class App final : public AppService,
                  public WindowControl,
                  public std::enable_shared_from_this<App> {
 public:
  App(std::shared_ptr<api::Backend> backend, std::shared_ptr<events::EventBus> bus,
      assetFileServer assets, bool autorun)
      : backend_(std::move(backend)),
        bus_(std::move(bus)),
        assets_(std::move(assets)),
        autorun_(autorun) {}

  // Call once, before Run. The callbacks go into the options before the shell exists, yet several
  // of them use shell_, which is set only after make_shell returns; a shell must therefore not
  // fire them while it is being made.
  errors::Status Build(const ShellFactory& make_shell, ShellOptions options) {
    options.handle_request = [this](api::Request request) {
      return HandleRequest(std::move(request));
    };
    options.on_message = [this](const PageMessage& message) { OnPageMessage(message); };
    options.on_focus = [this](bool focused) { EmitFocus(focused); };
    options.on_reopen = [this] { Display(); };
    options.should_close = [this] { return AppShouldClose(*shell_); };
    options.on_panic = ReportAndFlush;
    options.on_fatal = ReportAndFlush;
    auto shell = make_shell(std::move(options));
    // Leaving here means that nothing has been attached to the bus, the menus or the router yet,
    // so a failed build leaves no callbacks there.
    if (!shell) return std::unexpected(shell.error());
    shell_ = std::move(*shell);
    // Has to follow the assignment of shell_, because Emit goes straight to the shell.
    bus_->AttachPage(
        [this](std::string_view event, const nlohmann::json& data) { Emit(event, data); });
    // One quit action, copied into the page's "app:quit" event, the application menu and the tray
    // menu, so all three end the loop the same way.
    auto quit = [this] { shell_->Quit(); };
    // The page's own way out, where no menu is at hand (an update that cannot start).
    bus_->On("app:quit", [quit](const nlohmann::json&) { quit(); });
    ApplyMenu(*shell_, settings::Current().product_name,
              {.about = [this] { shell_->ShowAbout(); },
               .quit = quit,
               .send = [this](NativeAction action) { shell_->SendAction(action); }});
    // Tells the page the focus state at this moment; later changes arrive through on_focus.
    EmitFocus(shell_->WindowFocused());
    HandleTrayMenu(
        *shell_, [this] { Display(); }, quit);
    // The routes act on this object through its WindowControl side, which needs the shell to be in
    // place.
    AddWindowRoutes(backend_->router, *this);
    return {};
  }

  errors::Status Run() override { return shell_->Run(); }
  void Quit() override { shell_->Quit(); }
  std::string SaveFileDialog(const SaveDialogOptions& options) override {
    return shell_->SaveFileDialog(options);
  }

  // Shows, restores and focuses the window, and tells the page it has the focus.
  void Display() override {
    shell_->ShowWindow();
    shell_->RestoreIfMinimised();
    shell_->FocusWindow();
    // Sent without asking the shell whether the window really received the focus.
    EmitFocus(true);
  }
  // Becomes true at the start of Restart and is never set back. It is atomic, so it can be read
  // from another thread while a restart is under way.
  bool Restarting() const override { return restart_requested_; }

  void Restart() override {
    // Set before os::Restart, so that Restarting() already answers true while that call runs.
    restart_requested_ = true;
    os::Restart();
    // _exit runs no destructors or exit handlers, so log lines still buffered would be lost
    // without this flush.
    spdlog::default_logger()->flush();
    ::_exit(0);  // at once: no shutdown steps, the daemon notices the process is gone
  }

  void Hide() override { shell_->HideWindow(); }
  void Close() override { shell_->RequestClose(); }

 private:
  // "/api..." goes to the local API router; everything else to the page's files.
  api::Response HandleRequest(api::Request request) {
    auto path = request.Path();
    // A plain text prefix, not a path element: "/api", "/api/upgrade/check" and "/apix" all go to
    // the router. The request is moved there, so it must not be used afterwards on this branch.
    if (path.size() >= 4 && path.starts_with("/api")) {
      return backend_->router.Dispatch(std::move(request));
    }
    auto response = assets_.Serve(request);
    // Comes after Serve, which has to read the embedded bytes; releasing first would leave the
    // pages just read in memory until a later asset request.
    ReleaseEmbeddedAssetPages();
    ShellLog().debug("asset {} {} -> {}", request.method, request.target, response.status);
    return response;
  }

  // Acts on one parsed message by its type. Types not listed here are ignored without a log line.
  void OnPageMessage(const PageMessage& message) {
    if (message.type == "emit") {
      ShellLog().debug("event from the page: {} {}", message.event, message.data.dump());
      // The page is told about "app:startup" before listeners on the bus hear that it is ready, so
      // events they send in response come after it. The ready event itself is still delivered
      // below.
      if (message.event == "app:frontend:ready") Emit("app:startup", {{"autorun", autorun_}});
      bus_->Deliver(message.event, message.data);
    } else if (message.type == "openURL") {
      if (IsBrowserURL(message.url)) {
        shell_->OpenURL(message.url);
      } else {
        ShellLog().warn("not opening {}: only http, https and mailto addresses open",
                        errors::Quote(message.url));
      }
    } else if (message.type == "clipboardSetText") {
      shell_->SetClipboardText(message.text);
    } else if (message.type == "hide") {
      shell_->HideWindow();
    } else if (message.type == "close") {
      shell_->RequestClose();
    }
  }

  // Events from the bus and from this class both pass through here, so the debug log shows each of
  // them before the shell gets it.
  void Emit(std::string_view event, const nlohmann::json& data) {
    ShellLog().debug("event to the page: {} {}", event, data.dump());
    shell_->Emit(event, data);
  }

  void EmitFocus(bool focused) { Emit("focus", focused); }

  std::shared_ptr<api::Backend> backend_;
  std::shared_ptr<events::EventBus> bus_;
  assetFileServer assets_;
  bool autorun_;
  std::atomic<bool> restart_requested_ = false;
  // Declared last and so destroyed first: the backend, bus and assets that its callbacks use still
  // exist while the shell is torn down.
  std::unique_ptr<Shell> shell_;
};

}  // namespace

errors::Result<PageMessage> ParsePageMessage(std::string_view json_text) {
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  // Parsing runs with exceptions off, so malformed text yields a discarded value that is not an
  // object and fails here like a missing or non-string "type". The error quotes at most the first
  // 200 bytes.
  if (!doc.is_object() || !doc.contains("type") || !doc["type"].is_string()) {
    return errors::Fail("not a page message: " + errors::Quote(json_text.substr(0, 200)));
  }
  auto text = [&](const char* name) { return json::StringMember(doc, name); };
  return PageMessage{.type = text("type"),
                     .event = text("event"),
                     .data = doc.value("data", nlohmann::json()),
                     .url = text("url"),
                     .text = text("text")};
}

spdlog::logger& ShellLog() {
  // Built once, on first use, even when several threads log at the same time. The sink flushes
  // after each line, so these messages do not depend on the flush in Restart.
  static auto logger = [] {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr, true);
    auto made = std::make_shared<spdlog::logger>("window", sink);
    made->set_pattern("%I:%M%p %^%L%$ | %v");
    made->set_level(spdlog::level::debug);
    return made;
  }();
  return *logger;
}

std::string_view EmbeddedRuntimeFile(std::string_view path) {
  return EmbeddedFileData(EmbeddedRuntime(), path);
}

// The runtime file must end in something callable, since the arguments follow it directly. With no
// override on an amd64 Linux host the call reads (transport, {"arch":"amd64","platform":"linux"},
// null).
std::string PageRuntimeScript(const ShellOptions& options, std::string_view transport_script) {
  return std::string(EmbeddedRuntimeFile("runtime/page_runtime.js")) + "(" +
         std::string(transport_script) + ",\n" + options.environment.dump() + ",\n" +
         options.settings.dump() + ");\n";
}

errors::Result<std::shared_ptr<AppService>> NewAppWithShell(Registry& registry,
                                                            const ShellFactory& make_shell) {
  // Everything that can fail is fetched before the shell is made, so a missing asset tree, data
  // path, backend or bus opens no window.
  auto tree = registry.Value(kAssetsName);
  if (!tree) return std::unexpected(tree.error());
  auto data_dir = os::GetDataPath();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto backend = registry.Invoke<api::Backend>();
  if (!backend) return std::unexpected(errors::Trace(backend.error()));
  auto bus = registry.Invoke<events::EventBus>();
  if (!bus) return std::unexpected(errors::Trace(bus.error()));
  const auto& flags = app::CurrentFlags();
  const auto& product = settings::Current();
  auto icons = EmbeddedIcons();
  ShellOptions options{
      .name = product.product_name,
      .description = product.product_name + " Desktop",
      .version = product.version,
      .icon_png = EmbeddedFileData(icons, "icons/appicon.png"),
      .tray_template_png = EmbeddedFileData(icons, "icons/tray_template.png"),
      .data_dir = *data_dir + "/browser",
      .width = kWidth,
      .height = kHeight,
      .start_hidden = flags.autorun,
      .open_inspector = flags.devtool,
      .environment = HostEnvironment(),
      .settings = PageSettings(),
  };
  // The registered value must hold exactly the Assets type; any_cast throws for another type
  // instead of returning an error.
  auto app = std::make_shared<App>(
      *backend, *bus, newAssetFileServerFS(AssetTree(std::any_cast<Assets>(*tree))), flags.autorun);
  if (auto built = app->Build(make_shell, std::move(options)); !built) {
    return std::unexpected(built.error());
  }
  return app;
}

errors::Result<std::shared_ptr<AppService>> NewApp(Registry& registry) {
  return NewAppWithShell(registry, &NewPlatformShell);
}

}  // namespace varnix::window
