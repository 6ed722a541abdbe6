/*
 * Converts `ClashData` to and from JSON under one fixed set of member names and builds the path of
 * the daemon's socket; the two conversions must keep the same names.
 */
#include "daemonapi/clash_data.h"

#include <fmt/format.h>

#include "json/json.h"

namespace varnix::daemonapi {

void to_json(nlohmann::json& j, const ClashData& d) {
  j = {{"bin_path", d.BinaryPath},
       {"config_dir", d.ConfigDir},
       {"config_file", d.ConfigFile},
       {"log_file", d.LogFile},
       {"pid", d.Process},
       {"profile", d.Profile},
       {"management_port", d.ManagementPort},
       {"management_password", d.ManagementPassword}};
}

// Members are taken one by one, and an absent one leaves its field as it was, so missing members
// read as empty only if `d` starts default-constructed.
void from_json(const nlohmann::json& j, ClashData& d) {
  auto take = [&](const char* key, std::string& field) {
    if (j.contains(key)) j.at(key).get_to(field);
  };
  auto take_integer = [&]<class T>(const char* key, T& field) {
    if (j.contains(key)) field = json::Integer<T>(j.at(key));
  };
  take("bin_path", d.BinaryPath);
  take("config_dir", d.ConfigDir);
  take("config_file", d.ConfigFile);
  take("log_file", d.LogFile);
  take_integer("pid", d.Process);
  take("profile", d.Profile);
  take_integer("management_port", d.ManagementPort);
  take("management_password", d.ManagementPassword);
}

std::string SocketPath(Platform platform) {
  auto folder = platform == Platform::kDarwin ? "/tmp" : "/run/nuvrel-network";
  return fmt::format("{}/{}.sock", folder, "NuvrelNetworkService");
}

}  // namespace varnix::daemonapi
