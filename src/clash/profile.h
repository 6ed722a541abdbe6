// The profile text as the proxy core must get it, apart from the manager that hands it over: pure
// functions of the text, so they can be checked against any input.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/errors.h"

namespace varnix::clash {

// The profile with "mode" Rule, without listener ports, and with every member of `tun_template`
// (when given) set over the profile's own. Text that is not a YAML mapping comes back unchanged;
// a mapping that cannot be written back as one comes back empty, which no core takes.
std::string PatchProfile(const std::string& profile, const nlohmann::json* tun_template);

// Whether a patched profile is a YAML mapping the core can take.
errors::Status CheckProfile(const std::string& patched);

}  // namespace varnix::clash
