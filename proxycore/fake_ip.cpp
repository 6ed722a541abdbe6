#include "fake_ip.h"

#include <arpa/inet.h>

#include <algorithm>

#include "dns_settings.h"
#include "dns_wire.h"
#include "rules.h"

namespace refcore {

FakeIpPool::FakeIpPool(Cidr4 range, Cidr4 reserved)
    : range_(range), reserved_(reserved), next_(range.network + 1) {}

std::uint32_t FakeIpPool::AddressFor(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (auto known = by_name_.find(name); known != by_name_.end()) return known->second;
  std::uint32_t size = range_.bits >= 32 ? 1 : std::uint32_t{1} << (32 - range_.bits);
  std::uint32_t reserved_mask =
      reserved_.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - reserved_.bits);
  auto usable = [&](std::uint32_t address) {
    return address != range_.network && address != range_.network + size - 1 &&
           (address & reserved_mask) != reserved_.network;
  };
  // The search walks round the range from next_. In a /29 whose first four addresses are reserved,
  // names get offsets 4, 5 and 6; the fourth name passes 7 and 0 to 3 and takes 4 over from the
  // first.
  std::uint32_t address = next_;
  for (std::uint32_t tried = 0; !usable(address) && tried < size; ++tried) {
    address = range_.network + (address - range_.network + 1) % size;
  }
  next_ = range_.network + (address - range_.network + 1) % size;
  // The old name must be erased while by_address_ still holds it; otherwise by_name_ would keep
  // pointing it at an address that now stands for another name.
  if (auto taken = by_address_.find(address); taken != by_address_.end()) {
    by_name_.erase(taken->second);  // the oldest name gives its address up
  }
  by_name_[name] = address;
  by_address_[address] = name;
  return address;
}

std::optional<std::string> FakeIpPool::NameOf(std::uint32_t address) const {
  std::lock_guard lock(mutex_);
  auto found = by_address_.find(address);
  if (found == by_address_.end()) return std::nullopt;
  return found->second;
}

bool FakeIpFiltered(const std::vector<std::string>& filter, std::string_view name) {
  // Entries are lowered here, while `name` is expected in lower case already.
  return std::ranges::any_of(
      filter, [&](const std::string& entry) { return DomainPatternMatches(ToLower(entry), name); });
}

std::optional<std::string> FakeIpAnswer(FakeIpPool& pool, const std::vector<std::string>& filter,
                                        std::string_view query) {
  auto message = ReadDnsMessage(query);
  if (!message || message->response) return std::nullopt;
  const auto& question = message->question;
  if (question.klass != kDnsClassIn ||
      (question.type != kDnsTypeA && question.type != kDnsTypeAaaa)) {
    return std::nullopt;
  }
  // Checked before the pool is asked, so filtered names use up no address.
  if (question.name.empty() || FakeIpFiltered(filter, question.name)) return std::nullopt;
  if (question.type == kDnsTypeAaaa) return MakeDnsAnswer(*message, kDnsNoError);
  in_addr address{.s_addr = htonl(pool.AddressFor(question.name))};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  // A time to live of 1 s: the address is only ever a stand-in.
  return MakeDnsAnswer(*message, kDnsNoError, {text}, 1);
}

}  // namespace refcore
