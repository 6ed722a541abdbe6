// The window shell on Linux: GTK 3, a WebKitGTK web view whose "varnix" scheme (secure and
// CORS-enabled) hands every request to the application on a request thread and finishes it back on
// the main thread, a menu bar with accelerators, and an Ayatana AppIndicator tray item. The page
// runtime travels over the same scheme (runtime_channel.h).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "os/signals.h"
#include "window/app_service.h"
#include "window/runtime_channel.h"
#include "window/shell.h"

namespace varnix::window {
namespace {

constexpr const char* kScheme = "varnix";
constexpr const char* kStartUrl = "varnix://app/";

// Runs `run` on the main thread later; returns at once. An idle source always runs on the
// thread that iterates the main context, never on the caller's, even before the loop starts.
void Post(std::function<void()> run) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(run)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The thread that set GTK up and runs its loop.
std::atomic<std::thread::id> main_thread;

// Runs `run` on the main thread (at once when called there) and waits for it. From another
// thread it goes through Post: g_main_context_invoke would run it on the calling thread while
// the loop has not started yet.
template <class Run>
auto OnMain(Run&& run) -> decltype(run()) {
  if (std::this_thread::get_id() == main_thread.load()) return run();
  using Result = decltype(run());
  std::promise<Result> done;
  Post([&] {
    if constexpr (std::is_void_v<Result>) {
      run();
      done.set_value();
    } else {
      done.set_value(run());
    }
  });
  return done.get_future().get();
}

GdkPixbuf* PixbufFromPng(std::string_view png) {
  if (png.empty()) return nullptr;
  GInputStream* stream =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

// "CmdOrCtrl+OptionOrAlt+Shift+." in GTK's terms; Command is Control here, Option is Alt.
struct Accelerator {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};
Accelerator ParseAccelerator(std::string_view text) {
  Accelerator accel;
  while (!text.empty()) {
    auto plus = text.find('+', 1);  // "+" alone would be the key itself
    auto part = std::string(text.substr(0, plus));
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    auto lower = part;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "cmdorctrl" || lower == "ctrl" || lower == "cmd") {
      accel.mods = GdkModifierType(accel.mods | GDK_CONTROL_MASK);
    } else if (lower == "optionoralt" || lower == "alt" || lower == "option") {
      accel.mods = GdkModifierType(accel.mods | GDK_MOD1_MASK);
    } else if (lower == "shift") {
      accel.mods = GdkModifierType(accel.mods | GDK_SHIFT_MASK);
    } else if (lower == "backspace") {
      accel.key = GDK_KEY_BackSpace;
    } else if (part.size() == 1) {
      accel.key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(part[0])));
    } else {
      accel.key = gdk_keyval_from_name(part.c_str());
    }
  }
  return accel;
}

// Where a save dialog opens: the user's Downloads folder where it exists, else the home folder
// (never the process's working folder, which means nothing to the user).
std::string SaveFolder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
  return g_get_home_dir();
}

const char* EditingCommand(NativeAction action) {
  switch (action) {
    case NativeAction::kUndo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case NativeAction::kRedo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case NativeAction::kCut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case NativeAction::kCopy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case NativeAction::kPaste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case NativeAction::kPasteAndMatchStyle:
      return WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT;
    case NativeAction::kDelete:
      return "Delete";
    case NativeAction::kSelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellOptions options)
      : options_(std::move(options)),
        channel_([this](const PageMessage& message) { options_.on_message(message); }) {}
  ~GtkShell() override = default;

  errors::Status Build() {
    main_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = g_getenv("DISPLAY");
      return errors::Fail("cannot open display " + errors::Quote(display ? display : ""));
    }
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.name.c_str());
    gtk_window_set_resizable(window_, FALSE);
    if (GdkPixbuf* icon = PixbufFromPng(options_.icon_png)) {
      gtk_window_set_icon(window_, icon);
      g_object_unref(icon);
    }
    accels_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accels_);
    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    BuildWebView();
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return !static_cast<GtkShell*>(self)->options_.should_close();
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->options_.on_focus(true);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->options_.on_focus(false);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(
        window_, "window-state-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->minimised_ =
              (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
          return FALSE;
        }),
        this);
    g_signal_connect(window_, "map-event",
                     G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer view) -> gboolean {
                       ShellLog().debug("window shown: {}x{}, web view {}x{}",
                                        gtk_widget_get_allocated_width(window),
                                        gtk_widget_get_allocated_height(window),
                                        gtk_widget_get_allocated_width(GTK_WIDGET(view)),
                                        gtk_widget_get_allocated_height(GTK_WIDGET(view)));
                       return FALSE;
                     }),
                     view_);
    gtk_widget_show_all(GTK_WIDGET(box_));
    webkit_web_view_load_uri(view_, kStartUrl);
    return {};
  }

  // The window shows here, once its menu bar is in place, so that it maps at its final size; the
  // map request leaves at once instead of with the loop's first flush.
  errors::Status Run() override {
    if (!options_.start_hidden) {
      gtk_widget_show(GTK_WIDGET(window_));
      gdk_display_flush(gdk_display_get_default());
    }
    running_ = true;
    std::thread([this] {
      int signal = os::WaitForTerminationSignal();
      ShellLog().info("quit on signal {}", signal);
      Quit();
    }).detach();
    gtk_main();
    running_ = false;
    channel_.Stop();
    return {};
  }

  void Quit() override {
    if (!running_) return;
    Post([this] {
      gtk_widget_hide(GTK_WIDGET(window_));
      if (tray_ != nullptr) app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void ShowWindow() override {
    OnMain([this] { gtk_widget_show(GTK_WIDGET(window_)); });
  }
  void HideWindow() override {
    OnMain([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
  }
  void RestoreIfMinimised() override {
    OnMain([this] {
      if (minimised_) gtk_window_deiconify(window_);
    });
  }
  void FocusWindow() override {
    OnMain([this] { gtk_window_present(window_); });
  }
  bool WindowFocused() override {
    return OnMain([this] { return gtk_window_has_toplevel_focus(window_) != FALSE; });
  }
  void RequestClose() override {
    Post([this] { gtk_window_close(window_); });
  }

  void Emit(std::string_view event, const nlohmann::json& data) override {
    channel_.Emit(event, data);
  }

  void SetApplicationMenu(std::vector<Menu> menus) override {
    OnMain([&] {
      auto* bar = gtk_menu_bar_new();
      for (auto& menu : menus) {
        auto* top = gtk_menu_item_new_with_label(menu.title.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), BuildMenuWidget(menu.items, true));
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
      }
      gtk_box_pack_start(box_, bar, FALSE, FALSE, 0);
      gtk_box_reorder_child(box_, bar, 0);
      gtk_widget_show_all(bar);
    });
  }

  // The tray item is built from the main loop, after the window has been shown.
  void SetTray(std::vector<MenuItem> items, std::function<void()> on_click) override {
    Post([this, items = std::move(items), on_click = std::move(on_click)]() mutable {
      auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "nuvrel-network";
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      std::ofstream(dir / "nuvrel-network-tray.png", std::ios::binary)
          .write(options_.tray_template_png.data(),
                 static_cast<std::streamsize>(options_.tray_template_png.size()));
      tray_ = app_indicator_new_with_path("nuvrel-network", "nuvrel-network-tray",
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
      app_indicator_set_title(tray_, options_.name.c_str());
      // Tray hosts here open the menu on every click, so the click's action is also the menu's
      // first item (named after the application) and the middle click's target.
      items.insert(items.begin(), MenuItem{.label = options_.name, .action = std::move(on_click)});
      auto* menu = BuildMenuWidget(items, false);
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      app_indicator_set_secondary_activate_target(tray_, GTK_WIDGET(children->data));
      g_list_free(children);
      app_indicator_set_menu(tray_, GTK_MENU(menu));
      app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    });
  }

  void ShowAbout() override {
    OnMain([this] {
      GdkPixbuf* logo = PixbufFromPng(options_.icon_png);
      gtk_show_about_dialog(window_, "program-name", options_.name.c_str(), "comments",
                            options_.description.c_str(), "version", options_.version.c_str(),
                            "logo", logo, nullptr);
      if (logo != nullptr) g_object_unref(logo);
    });
  }

  void SendAction(NativeAction action) override {
    OnMain([this, action] {
      if (const char* command = EditingCommand(action)) {
        webkit_web_view_execute_editing_command(view_, command);
      } else if (action == NativeAction::kHideApplication) {
        gtk_widget_hide(GTK_WIDGET(window_));
      } else if (action == NativeAction::kShowAll) {
        gtk_widget_show(GTK_WIDGET(window_));
      } else {
        ShellLog().debug("no such action on this platform");  // other applications, speech
      }
    });
  }

  void OpenURL(const std::string& url) override {
    ShellLog().info("open in the browser: {}", errors::Quote(url));
    Post([url] {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        ShellLog().warn("open {}: {}", errors::Quote(url), error ? error->message : "failed");
        g_clear_error(&error);
      }
    });
  }

  void SetClipboardText(const std::string& text) override {
    OnMain([&] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                             static_cast<gint>(text.size()));
    });
  }

  std::string SaveFileDialog(const SaveDialogOptions& options) override {
    return OnMain([&] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          options.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_create_folders(chooser, TRUE);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_folder(chooser, SaveFolder().c_str());
      gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
      std::string chosen;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(chooser)) {
          chosen = path;
          g_free(path);
        }
      }
      gtk_widget_destroy(dialog);
      return chosen;
    });
  }

 private:
  void BuildWebView() {
    auto cache = options_.data_dir + "/cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", options_.data_dir.c_str(),
                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One local page and no browsing: no memory caches kept for pages that are gone.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::OnSchemeRequest, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto script = PageRuntimeScript(options_, EmbeddedRuntimeFile("runtime/fetch_transport.js"));
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page is a form and a few lists: painting it on the CPU is quick, while the GPU path
    // compiles shader programs at every start (seconds of CPU where the GPU is emulated) and keeps
    // a compositor thread and GL memory for nothing.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA background = {0, 0, 0, 1};
    webkit_web_view_set_background_color(view_, &background);
    gtk_widget_set_size_request(GTK_WIDGET(view_), options_.width, options_.height);
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::OnDecidePolicy), this);
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;  // no default context menu
                     }),
                     nullptr);
    g_signal_connect(
        view_, "web-process-terminated",
        G_CALLBACK(
            +[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
              auto reason_text = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended";
              static_cast<GtkShell*>(self)->options_.on_fatal(
                  errors::Trace(errors::Error(std::string("the web process ") + reason_text)));
              webkit_web_view_reload(view);
            }),
        this);
  }

  // A GTK menu of the items; accelerators are installed for the menu bar only.
  GtkWidget* BuildMenuWidget(const std::vector<MenuItem>& items, bool with_accelerators) {
    auto* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accels_);
    for (const auto& item : items) {
      if (item.IsSeparator()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      auto* widget = gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget),
                                  BuildMenuWidget(item.submenu, with_accelerators));
      } else {
        actions_.push_back(std::make_unique<std::function<void()>>(item.action));
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer action) {
                           (*static_cast<std::function<void()>*>(action))();
                         }),
                         actions_.back().get());
      }
      if (with_accelerators && !item.accelerator.empty()) AddAccelerator(widget, item.accelerator);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
  }

  // Plain Backspace stays with the page (text fields and input methods need it); the item shows it.
  void AddAccelerator(GtkWidget* widget, const std::string& text) {
    auto accel = ParseAccelerator(text);
    if (accel.key == 0) return;
    if (accel.key == GDK_KEY_BackSpace && accel.mods == 0) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), accel.key,
                                accel.mods);
      return;
    }
    gtk_widget_add_accelerator(widget, "activate", accels_, accel.key, accel.mods,
                               GTK_ACCEL_VISIBLE);
  }

  // The window shows the app's page only: a link anywhere else (release notes, help articles)
  // opens in the user's browser, and the page stays where it is.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(kStartUrl)) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (target.starts_with("https://") || target.starts_with("http://") ||
        target.starts_with("mailto:")) {
      static_cast<GtkShell*>(self)->OpenURL(std::string(target));
    }
    return TRUE;
  }

  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    g_object_ref(request);
    api::Request message;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    message.method = method != nullptr ? method : "GET";
    message.target = RequestTarget(webkit_uri_scheme_request_get_uri(request));
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer into) {
            static_cast<api::Headers*>(into)->emplace_back(name, value);
          },
          &message.headers);
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    g_thread_pool_push(RequestPool(), new SchemeJob{shell, request, body, std::move(message)},
                       nullptr);
  }

  // One request of the page, handed from the main thread to a request thread.
  struct SchemeJob {
    GtkShell* shell;
    WebKitURISchemeRequest* request;
    GInputStream* body;
    api::Request message;
  };

  // The request threads: kept for the next requests rather than one started and ended for each
  // (the page polls several times a second). There is no upper bound, so a slow request never
  // holds up another.
  static GThreadPool* RequestPool() {
    static GThreadPool* pool = g_thread_pool_new(&HandleScheme, nullptr, -1, FALSE, nullptr);
    return pool;
  }

  static void HandleScheme(gpointer data, gpointer) {
    std::unique_ptr<SchemeJob> job(static_cast<SchemeJob*>(data));
    auto* shell = job->shell;
    if (job->body != nullptr) {
      job->message.body = ReadAll(job->body);
      g_object_unref(job->body);
    }
    std::optional<api::Response> response;
    try {
      response = RuntimeChannel::IsRuntimePath(job->message.Path())
                     ? shell->channel_.Handle(job->message)
                     : shell->options_.handle_request(std::move(job->message));
    } catch (const std::exception& e) {
      shell->options_.on_panic(errors::Trace(errors::Error(e.what())));
    } catch (...) {
      shell->options_.on_panic(errors::Trace(errors::Error("unknown panic")));
    }
    Post([request = job->request, response = std::move(response)] {
      Finish(request, response);
      g_object_unref(request);
    });
  }

  // The path and query of a "varnix://app/path?query" address, still percent-encoded.
  static std::string RequestTarget(const char* uri) {
    GUri* parsed = g_uri_parse(uri, GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
    if (parsed == nullptr) return "/";
    std::string target = g_uri_get_path(parsed);
    if (target.empty()) target = "/";
    if (const char* query = g_uri_get_query(parsed)) target += std::string("?") + query;
    g_uri_unref(parsed);
    return target;
  }

  static std::string ReadAll(GInputStream* stream) {
    std::string data;
    char buffer[16384];
    gssize n;
    while ((n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

  // An answer nobody wrote is an empty 200, as an HTTP server sends it.
  static void Finish(WebKitURISchemeRequest* request, const std::optional<api::Response>& answer) {
    if (!answer) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "request failed");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (auto type = api::FindHeader(answer->headers, "Content-Type")) {
      webkit_uri_scheme_response_set_content_type(response, std::string(*type).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  ShellOptions options_;
  RuntimeChannel channel_;
  GtkWindow* window_ = nullptr;
  GtkBox* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkAccelGroup* accels_ = nullptr;
  AppIndicator* tray_ = nullptr;
  std::vector<std::unique_ptr<std::function<void()>>> actions_;  // the menu items' actions
  std::atomic<bool> running_ = false;
  bool minimised_ = false;
};

}  // namespace

errors::Result<std::unique_ptr<Shell>> NewPlatformShell(ShellOptions options) {
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto built = shell->Build(); !built) return std::unexpected(built.error());
  return shell;
}

}  // namespace varnix::window
