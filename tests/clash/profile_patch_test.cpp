/*
 * These tests pin the exact text that PatchProfile returns for a YAML profile, and the two helpers
 * that shape a TUN setup. TunTemplate builds the JSON that PatchProfile writes in under the tun
 * key, and a null pointer in its place means TUN is off. calculateInterfaceName picks a device
 * name from the interface names it is given.
 */
#include "clash/profile_patch.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace varnix::clash {
namespace {

// The expected text is compared byte for byte, so key order and quoting count too. Keys that stay
// keep their place, and the forced mode and tun go to the end. Input that doesn't parse, or whose
// top level is no mapping, comes back unchanged even when a template is passed.
TEST(PatchProfile, TextInTextOut) {
  auto tun = TunTemplate("utun3");
  struct Case {
    const char* name;
    std::string profile;
    const nlohmann::json* tun;
    std::string want;
  } cases[] = {
      {"mode forced, listeners dropped",
       "mode: global\nmixed-port: 7890\nport: 7891\nsocks-port: 7892\nrules: ['MATCH,DIRECT']\n",
       nullptr, "rules: [\"MATCH,DIRECT\"]\nmode: Rule\n"},
      {"mode added", "rules: []\n", nullptr, "rules: []\nmode: Rule\n"},
      {"the profile's tun kept while TUN is off", "tun: {enable: false}\n", nullptr,
       "tun: {enable: false}\nmode: Rule\n"},
      {"the template replaces the profile's tun", "tun: {enable: false, stack: system}\n", &tun,
       "mode: Rule\ntun:\n  auto-detect-interface: true\n  auto-route: true\n  device: utun3\n"
       "  dns-hijack:\n    - any:53\n  enable: true\n  endpoint-independent-nat: true\n"
       "  inet4-route-address:\n    - 1.0.0.0/8\n    - 2.0.0.0/7\n    - 4.0.0.0/6\n"
       "    - 8.0.0.0/5\n    - 16.0.0.0/4\n    - 32.0.0.0/3\n    - 64.0.0.0/2\n"
       "    - 128.0.0.0/1\n  inet6-route-address:\n    - ::/1\n    - 8000::/1\n"
       "  stack: gvisor\n"},
      {"not YAML", "not: [yaml", &tun, "not: [yaml"},
      {"a list", "- just\n- a list\n", &tun, "- just\n- a list\n"},
      {"empty", "", &tun, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PatchProfile(c.profile, c.tun), c.want) << c.name;
}

TEST(PatchProfile, EveryCopyOfARepeatedKeyGoes) {
  auto tun = TunTemplate("utun0");
  auto patched = PatchProfile(
      "socks-port: 71\nmode: global\nsocks-port: 7892\nport: 1\nport: 2\nmode: direct\n"
      "tun: {enable: false}\ntun: {stack: system}\n",
      &tun);
  // This search also matches inside "socks-port:", so one check covers both listener keys and
  // their repeats.
  EXPECT_EQ(patched.find("port:"), std::string::npos) << patched;
  // The first "mode: Rule" must sit where the last "mode:" does, so no other mode may follow it.
  EXPECT_EQ(patched.find("mode: Rule"), patched.rfind("mode:")) << patched;
  EXPECT_EQ(patched.find("tun:"), patched.rfind("tun:")) << patched;
  // The word stood in the second tun of the input, so finding it would mean a repeated copy
  // survived.
  EXPECT_EQ(patched.find("system"), std::string::npos) << patched;
}

TEST(PatchProfile, WhatReadsBackWithAnotherModeBecomesNothing) {
  // A mapping used as a key among repeated keys: the written text once read back in another mode.
  std::string profile =
      "{}: 7892\n"
      "mnnode: global\n"
      "log-lev tervatervt\x9e"
      ": 7890\n"
      "port: 7891\n"
      "socks-ort: 71\n"
      "socks-port: 7892\n"
      "mode: global\n"
      "log-lev tervt\x9e"
      ": 7890\n"
      "port: 7891\n"
      "socnnks-porixport: 71\n"
      "socks-port: 7892\n"
      "mode: globaln\n"
      "log-le";
  auto patched = PatchProfile(profile, nullptr);
  // Empty text is an accepted outcome for this profile. Text that does come back must read as a
  // mapping whose mode is Rule.
  if (patched.empty()) return;
  auto reread = YAML::Load(patched);
  ASSERT_TRUE(reread.IsMap()) << patched;
  EXPECT_EQ(reread["mode"].as<std::string>(""), "Rule") << patched;
}

TEST(TunTemplate, NamesTheDeviceOnlyWhenGiven) {
  EXPECT_EQ(TunTemplate("utun1")["tun"]["device"], "utun1");
  EXPECT_FALSE(TunTemplate("")["tun"].contains("device"));
}

// The lowest free number wins: with 0, 1 and 3 taken the answer is utun2, and utun99 alone still
// gives utun0. Names without a plain number after utun take up no slot, and an empty list gives an
// empty name.
TEST(InterfaceName, Table) {
  std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"lo0", "en0", "utun0", "utun1", "utun3"}, "utun2"},
      {{"utun0", "utun1", "utun2", "utun3", "utun4"}, "utun5"},
      {{"lo0", "en0", "utun99"}, "utun0"},
      {{"lo0", "utunX", "utun", "utun-1"}, "utun0"},
      {{}, ""},
  };
  for (const auto& [interfaces, want] : cases) EXPECT_EQ(calculateInterfaceName(interfaces), want);
}

}  // namespace
}  // namespace varnix::clash
