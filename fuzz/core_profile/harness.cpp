// The core's profile: any text is a profile with its nodes, groups and rules, or an error; the
// rules of one then decide for destinations without a lookup, and the dns section's stand-in
// answers follow.
#include <string>

#include "profile.h"
#include "rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto profile = refcore::ParseProfile(std::string(reinterpret_cast<const char*>(data), size));
  if (!profile) return 0;
  for (const char* host : {"198.51.100.7", "2001:db8::7", "10.0.0.1"}) {
    for (auto network : {refcore::Network::kTcp, refcore::Network::kUdp}) {
      (void)refcore::MatchRules(profile->rules, {.host = host,
                                                 .port = 443,
                                                 .network = network,
                                                 .source_ip = "127.0.0.1",
                                                 .source_port = 40000});
    }
  }
  return 0;
}
