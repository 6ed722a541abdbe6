// The baselines of the start-up benchmark: the least a web-view application can do. A GTK window of
// the application's size with a WebKitGTK view showing one static page, and nothing else.
//
//   varnix_bare_window PAGE.html
//   varnix_bare_window PAGE.html REQUESTS_PER_SECOND
//
// With a rate, the page is served through a URI scheme of the window's own, as the application's
// page is, and fetches a small answer from it that many times a second: the least that page
// requests of that rate can cost.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char kScheme[] = "bare";
static gchar* page_text;
static gsize page_size;

static void Answer(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  gboolean page = g_strcmp0(webkit_uri_scheme_request_get_path(request), "/") == 0;
  const char* text = page ? page_text : "{\"data\":{}}";
  gsize size = page ? page_size : strlen(text);
  GInputStream* body = g_memory_input_stream_new_from_data(text, (gssize)size, NULL);
  webkit_uri_scheme_request_finish(request, body, (gint64)size,
                                   page ? "text/html" : "application/json");
  g_object_unref(body);
}

// The page with a script that fetches "/api" `rate` times a second.
static gchar* FetchingPage(const char* path, double rate) {
  gchar* text = NULL;
  if (!g_file_get_contents(path, &text, &page_size, NULL)) return NULL;
  gchar* script =
      g_strdup_printf("<script>setInterval(() => fetch('/api').then((r) => r.json()), %d)</script>",
                      (int)(1000 / rate));
  gchar* page = g_strconcat(text, script, NULL);
  page_size = strlen(page);
  g_free(script);
  g_free(text);
  return page;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    g_printerr("usage: %s PAGE.html [REQUESTS_PER_SECOND]\n", argv[0]);
    return 2;
  }
  double rate = argc == 3 ? g_ascii_strtod(argv[2], NULL) : 0;
  if (argc == 3 && !(rate > 0 && rate <= 1000)) {
    g_printerr("the rate must be above 0 and at most 1000\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  GtkWidget* view = webkit_web_view_new();
  gtk_widget_set_size_request(view, 812, 608);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (rate > 0) {
    page_text = FetchingPage(argv[1], rate);
    if (!page_text) {
      g_printerr("cannot read %s\n", argv[1]);
      return 1;
    }
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    webkit_web_context_register_uri_scheme(context, kScheme, Answer, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
  } else {
    gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
