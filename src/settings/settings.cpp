/*
 * Produces the process's settings from the build constants and, if the environment names one, an
 * override file. Current ties the steps together: it passes the defaults through ApplyOverride and
 * falls back to fresh defaults when that fails. This happens once per process, so later changes to
 * the variable or the file have no effect.
 */
#include "settings/settings.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "build_settings.h"

namespace varnix::settings {
namespace {

// The range constructor builds a std::string from each item, so the build arrays may hold another
// string type.
template <class Array>
std::vector<std::string> ToStrings(const Array& items) {
  return {items.begin(), items.end()};
}

// The four fixed-address upstreams come first, then the host-named ones of the build settings.
std::vector<std::string> DefaultDohUpstreams() {
  std::vector<std::string> list = {"https://1.12.12.12/dns-query", "https://120.53.53.53/dns-query",
                                   "https://223.5.5.5/dns-query", "https://223.6.6.6/dns-query"};
  for (auto host : build::kDohHostUpstreams) list.emplace_back(host);
  return list;
}

}  // namespace

Settings BuildDefaults() {
  // demo_login and demo_password are not named here and therefore start empty.
  return Settings{
      .product_name = std::string(build::kProductName),
      .version = std::string(build::kVersion),
      .build_number = std::string(build::kBuildNumber),
      .commit_version = std::string(build::kCommitVersion),
      .sentry_dsn = std::string(build::kSentryDsn),
      .provider_domain = std::string(build::kProviderDomain),
      .fallback_endpoints = ToStrings(build::kFallbackEndpoints),
      .metadata_host = std::string(build::kMetadataHost),
      .update_host = std::string(build::kUpdateHost),
      .update_public_key = std::string(build::kUpdatePublicKey),
      .doh_upstreams = DefaultDohUpstreams(),
      .trace_hosts = ToStrings(build::kTraceHosts),
      .help_host = std::string(build::kHelpHost),
      .timestamp_host = std::string(build::kTimestampHost),
      .delay_test_host = std::string(build::kDelayTestHost),
      .extra_ca_file = {},
      .override_file = {},
  };
}

// Works on its own copy of base, so an error halfway through discards the members already
// replaced.
errors::Result<Settings> ApplyOverride(Settings base, const std::string& path) {
  std::ifstream in(path);
  if (!in) return errors::Fail("settings override " + errors::Quote(path) + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  // Catches broken JSON and an empty file as well as a valid array or number, since parse is told
  // not to throw.
  if (!doc.is_object()) {
    return errors::Fail("settings override " + errors::Quote(path) + ": not a JSON object");
  }
  try {
    auto text_member = [&](const char* name, std::string& field) {
      // An absent member keeps its built-in value. One of the wrong type, null included, makes get
      // throw, which rejects the whole file.
      if (doc.contains(name)) field = doc.at(name).get<std::string>();
    };
    auto list_member = [&](const char* name, std::vector<std::string>& field) {
      // Replaces the list and does not append: a file with one host leaves exactly one entry.
      if (doc.contains(name)) field = doc.at(name).get<std::vector<std::string>>();
    };
    text_member("sentry_dsn", base.sentry_dsn);
    text_member("provider_domain", base.provider_domain);
    list_member("fallback_endpoints", base.fallback_endpoints);
    text_member("metadata_host", base.metadata_host);
    text_member("update_host", base.update_host);
    text_member("update_public_key", base.update_public_key);
    list_member("doh_upstreams", base.doh_upstreams);
    list_member("trace_hosts", base.trace_hosts);
    text_member("help_host", base.help_host);
    text_member("timestamp_host", base.timestamp_host);
    text_member("delay_test_host", base.delay_test_host);
    text_member("extra_ca_file", base.extra_ca_file);
    if (doc.contains("demo_account")) {
      const auto& demo = doc.at("demo_account");
      // at throws when a member is missing, so login and password are set together or the file is
      // rejected.
      base.demo_login = demo.at("login").get<std::string>();
      base.demo_password = demo.at("password").get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail("settings override " + errors::Quote(path) + ": " + e.what());
  }
  // Set last, so a path here means that the whole file was applied.
  base.override_file = path;
  return base;
}

const Settings& Current() {
  // A function-local static is initialised once, even when several threads call at the same time,
  // and the returned reference stays valid for later callers.
  static const Settings current = [] {
    const char* path = std::getenv(kOverrideVariable);
    // A variable that is set but empty counts as unset, not as a file that cannot be read.
    if (path == nullptr || *path == '\0') return BuildDefaults();
    auto applied = ApplyOverride(BuildDefaults(), path);
    if (applied) return *applied;
    std::cerr << applied.error().Text() << "; using the built-in settings\n";
    return BuildDefaults();
  }();
  return current;
}

}  // namespace varnix::settings
