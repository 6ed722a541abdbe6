#include "fake_ip.h"

#include <algorithm>

#include "dns/message.h"
#include "rules.h"
#include "stream.h"

namespace refcore {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassIn = 1;

// "\x03www\x07example\x03com\x00" as "www.example.com".
std::string DottedName(std::string_view wire) {
  std::string name;
  for (std::size_t at = 0; at < wire.size() && wire[at] != 0;) {
    auto length = static_cast<std::uint8_t>(wire[at]);
    if (!name.empty()) name += '.';
    name += wire.substr(at + 1, length);
    at += 1 + length;
  }
  return name;
}

}  // namespace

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
  std::uint32_t address = next_;
  for (std::uint32_t tried = 0; !usable(address) && tried < size; ++tried) {
    address = range_.network + (address - range_.network + 1) % size;
  }
  next_ = range_.network + (address - range_.network + 1) % size;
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
  return std::ranges::any_of(filter, [&](const std::string& raw) {
    auto entry = ToLower(raw);
    if (entry.starts_with("+.")) {
      auto base = std::string_view(entry).substr(2);
      return name == base || name.ends_with("." + std::string(base));
    }
    if (entry.starts_with("*.")) {
      auto base = std::string_view(entry).substr(1);  // ".example.com"
      return name.ends_with(base) && name.size() > base.size() &&
             name.substr(0, name.size() - base.size()).find('.') == std::string_view::npos;
    }
    return name == entry;
  });
}

std::optional<std::string> FakeIpAnswer(FakeIpPool& pool, const std::vector<std::string>& filter,
                                        std::string_view query) {
  auto message = varnix::dns::ParseMessage(query);
  if (!message || message->response || message->questions.size() != 1) return std::nullopt;
  const auto& question = message->questions.front();
  if (question.klass != kClassIn || (question.type != kTypeA && question.type != kTypeAaaa)) {
    return std::nullopt;
  }
  auto name = DottedName(question.name);
  if (name.empty() || FakeIpFiltered(filter, name)) return std::nullopt;
  bool answered = question.type == kTypeA;
  std::string reply;
  reply += BigEndian(message->id, 2);
  // A response to a recursive query, recursion available, no error; the question, and the answer.
  reply += std::string("\x81\x80", 2);
  reply += BigEndian(1, 2);
  reply += BigEndian(answered ? 1 : 0, 2);
  reply += BigEndian(0, 2);
  reply += BigEndian(0, 2);
  reply += question.name;
  reply += BigEndian(question.type, 2);
  reply += BigEndian(question.klass, 2);
  if (!answered) return reply;
  auto address = pool.AddressFor(name);
  reply += std::string("\xc0\x0c", 2);  // the name, as a pointer to the question's
  reply += BigEndian(kTypeA, 2);
  reply += BigEndian(kClassIn, 2);
  reply += std::string("\0\0\0\x01", 4);  // time to live: 1 s
  reply += BigEndian(4, 2);
  reply += BigEndian(address, 4);
  return reply;
}

}  // namespace refcore
