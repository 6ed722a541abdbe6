// Prints the proxies GIO's default resolver picks for a URL, one per line: what GNOME programs
// (and WebKit) would use under the desktop's proxy settings.
#include <gio/gio.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gio_proxy_lookup URL\n");
    return 2;
  }
  GError* error = nullptr;
  gchar** proxies =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), argv[1], nullptr, &error);
  if (proxies == nullptr) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return 1;
  }
  for (gchar** proxy = proxies; *proxy != nullptr; ++proxy) std::printf("%s\n", *proxy);
  g_strfreev(proxies);
  return 0;
}
