// Profile patching: any profile text, with and without the TUN template, is patched as the core
// must get it; a YAML mapping must come out as a YAML mapping again.
#include <fuzzer/FuzzedDataProvider.h>
#include <yaml-cpp/yaml.h>

#include "clash/profile.h"

namespace {

bool IsMapping(const std::string& text) {
  try {
    return YAML::Load(text).IsMap();
  } catch (const YAML::Exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nlohmann::json tun_template = {{"tun",
                                               {{"enable", true},
                                                {"stack", "gvisor"},
                                                {"device", "utun3"},
                                                {"inet6-route-address", {"::/1", "8000::/1"}},
                                                {"dns-hijack", {"any:53"}}}}};
  FuzzedDataProvider input(data, size);
  bool tun = input.ConsumeBool();
  auto profile = input.ConsumeRemainingBytesAsString();
  auto patched = varnix::clash::PatchProfile(profile, tun ? &tun_template : nullptr);
  auto checked = varnix::clash::CheckProfile(patched);
  // A mapping the user gave must reach the core: patching may not turn it into something else.
  if (IsMapping(profile) && !checked) __builtin_trap();
  return 0;
}
