// Fake-IP DNS: names get stand-in addresses of the range, and captured queries are answered with
// them, but for the names the filter leaves to the real nameservers.
#include "fake_ip.h"

#include <gtest/gtest.h>

#include <set>

#include "dns/message.h"

namespace refcore {
namespace {

constexpr std::uint32_t kBase = 0xC6120000;  // 198.18.0.0

// A query for `name` of `type` in wire format.
std::string Query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  std::string wire{static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
  wire += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    wire += static_cast<char>(label.size()) + label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  wire += std::string("\0", 1);
  wire += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1};
  return wire;
}

TEST(RefcoreFakeIp, NamesKeepTheirAddressesAndTheOldestGivesItsUpWhenFull) {
  // A /28: sixteen addresses, less the first, the last and the device's /30 (.4 to .7).
  FakeIpPool pool({.network = kBase, .bits = 28}, {.network = kBase + 4, .bits = 30});
  std::set<std::uint32_t> given;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i) + ".test");
  for (const auto& name : names) {
    auto address = pool.AddressFor(name);
    EXPECT_GT(address, kBase) << name;
    EXPECT_LT(address, kBase + 15) << name;
    EXPECT_TRUE(address < kBase + 4 || address > kBase + 7) << name;
    EXPECT_EQ(pool.AddressFor(name), address) << name;
    EXPECT_EQ(pool.NameOf(address), name);
    given.insert(address);
  }
  EXPECT_EQ(given.size(), 10u);
  auto first = pool.AddressFor(names.front());
  auto next = pool.AddressFor("new.test");  // full: the first name given makes way
  EXPECT_EQ(next, first);
  EXPECT_EQ(pool.NameOf(next), "new.test");
  EXPECT_NE(pool.AddressFor(names.front()), first);
  EXPECT_EQ(pool.NameOf(kBase + 15), std::nullopt);
}

TEST(RefcoreFakeIp, TheFilterLeavesNamesToTheNameservers) {
  const std::vector<std::string> filter = {"*.lan", "+.Time.Example", "stun.test"};
  struct Case {
    const char* name;
    bool filtered;
  };
  for (const auto& [name, filtered] : std::vector<Case>{
           {"printer.lan", true},
           {"deep.printer.lan", false},  // "*" is one label
           {"lan", false},
           {"time.example", true},
           {"ntp.time.example", true},
           {"notime.example", false},
           {"stun.test", true},
           {"a.stun.test", false},
       }) {
    EXPECT_EQ(FakeIpFiltered(filter, name), filtered) << name;
  }
}

TEST(RefcoreFakeIp, QueriesAreAnsweredWithStandIns) {
  FakeIpPool pool({.network = kBase, .bits = 16}, {.network = kBase, .bits = 30});
  auto answer = FakeIpAnswer(pool, {}, Query(0x1234, "WWW.Example.com", 1));
  ASSERT_TRUE(answer);
  auto message = varnix::dns::ParseMessage(*answer);
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_EQ(message->id, 0x1234);
  EXPECT_TRUE(message->response);
  EXPECT_EQ(message->rcode, 0);
  ASSERT_GE(answer->size(), 4u);
  auto tail = answer->substr(answer->size() - 4);
  std::uint32_t address = 0;
  for (char byte : tail) address = address << 8 | static_cast<std::uint8_t>(byte);
  EXPECT_EQ(pool.NameOf(address), "www.example.com");
  EXPECT_EQ(address, kBase + 4);  // past the device's network

  auto none = FakeIpAnswer(pool, {}, Query(7, "www.example.com", 28));  // AAAA: no address
  ASSERT_TRUE(none);
  EXPECT_EQ(static_cast<std::uint8_t>((*none)[7]), 0);  // no answer records
  EXPECT_EQ(varnix::dns::ParseMessage(*none)->rcode, 0);

  // Left to the nameservers: filtered names, other types, and what is no query.
  EXPECT_FALSE(FakeIpAnswer(pool, {"+.example.com"}, Query(8, "www.example.com", 1)));
  EXPECT_FALSE(FakeIpAnswer(pool, {}, Query(9, "example.com", 15)));
  EXPECT_FALSE(FakeIpAnswer(pool, {}, "\x12\x34"));
  EXPECT_FALSE(FakeIpAnswer(pool, {}, *answer));  // a response, not a query
}

}  // namespace
}  // namespace refcore
