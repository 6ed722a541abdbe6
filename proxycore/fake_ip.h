// Fake-IP DNS for the TUN mode: a captured query for a name is answered with an address of a
// private range that stands for the name, so that the connection that follows can be routed by
// its name (domain rules apply, and the node is asked for the name) although it reached the
// device by address.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tun_settings.h"

namespace refcore {

class FakeIpPool {
 public:
  // The addresses of `range` but its first and last, and but those of `reserved` (the device's
  // own network, whose addresses the kernel does not route through it).
  FakeIpPool(Cidr4 range, Cidr4 reserved);

  // The address standing for `name` (lower case, no final dot): the same while it is remembered.
  // When every address is taken, the name given one longest ago gives its address up.
  std::uint32_t AddressFor(const std::string& name);
  // The name an address stands for; nothing for an address of no name.
  std::optional<std::string> NameOf(std::uint32_t address) const;
  const Cidr4& range() const { return range_; }

 private:
  Cidr4 range_;
  Cidr4 reserved_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint32_t> by_name_;
  std::map<std::uint32_t, std::string> by_address_;
  std::uint32_t next_;  // the address given next, round the range
};

// Whether `name` matches a fake-ip-filter entry: "example.com" exactly, "*.example.com" one
// label before it, "+.example.com" the name itself and every name under it.
bool FakeIpFiltered(const std::vector<std::string>& filter, std::string_view name);

// The answer to a DNS query (wire format) for one name of type A or AAAA that the pool answers:
// A with the name's address (a time to live of 1 s, as the address is only ever a stand-in),
// AAAA with no address, so that programs connect over IPv4. Nothing for any other query, or for
// a name the filter leaves to the real nameservers.
std::optional<std::string> FakeIpAnswer(FakeIpPool& pool, const std::vector<std::string>& filter,
                                        std::string_view query);

}  // namespace refcore
