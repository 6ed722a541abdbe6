// The product's settings: the build-time values, optionally overridden at run time.
//
// Override (tests and the demo): when the environment variable VARNIX_SETTINGS_FILE names a JSON
// file, its members replace the build-time values. Members (all optional; hosts may carry ":port"):
//   "sentry_dsn", "provider_domain", "fallback_endpoints" [6 hosts], "metadata_host",
//   "update_host", "update_public_key", "doh_upstreams" [full URLs; replaces the whole upstream
//   list], "trace_hosts" [], "help_host", "timestamp_host", "delay_test_host", "extra_ca_file" (a
//   PEM file of certificates trusted in addition to the system's), "demo_account" {"login",
//   "password"} (a simulated provider's account that the sign-in screen offers to fill in).
// Only the local environment can set it; nothing received from a peer reaches it.
#pragma once

#include <string>
#include <vector>

#include "errors/errors.h"

namespace varnix::settings {

struct Settings {
  std::string product_name;
  std::string version;
  std::string build_number;
  std::string commit_version;
  std::string sentry_dsn;
  std::string provider_domain;
  std::vector<std::string> fallback_endpoints;
  std::string metadata_host;
  std::string update_host;
  std::string update_public_key;  // Ed25519, base64: the signer of Linux update packages
  std::vector<std::string> doh_upstreams;
  std::vector<std::string> trace_hosts;
  std::string help_host;
  std::string timestamp_host;
  std::string delay_test_host;
  std::string extra_ca_file;
  std::string demo_login;  // empty: no demo account
  std::string demo_password;
  std::string override_file;  // the file the values came from, empty for the built-in ones
};

inline constexpr const char* kOverrideVariable = "VARNIX_SETTINGS_FILE";

// The built-in values.
Settings BuildDefaults();
// The built-in values with the members of one override file applied; a file that is missing or
// not a JSON object of the right member types is an error and applies nothing.
errors::Result<Settings> ApplyOverride(Settings base, const std::string& path);
// The process's settings, loaded once. A bad override file is reported on standard error and the
// built-in values are used.
const Settings& Current();

}  // namespace varnix::settings
