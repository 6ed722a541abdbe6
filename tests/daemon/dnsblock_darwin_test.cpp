// The macOS blocker against stand-in "networksetup", "netstat", "scutil" and "route" first on
// PATH: each keeps its state in a temporary folder and notes every call with its arguments.
#include "dnsblock/dnsblock_darwin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace varnix::dnsblock {
namespace {

using testing::Eventually;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Manual servers per service live in dns/<hex of the name>: no file is a service never set, an
// empty file one set to "empty".
constexpr const char* kNetworksetup = R"sh(#!/bin/sh
S="$DNSBLOCK_STANDIN_STATE"
{ printf networksetup; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$S/calls"
key() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }
case "$1" in
  -listnetworkserviceorder) cat "$S/listing"; exit "$(cat "$S/listing-status" 2>/dev/null || echo 0)" ;;
  -getdnsservers)
    if [ -s "$S/dns/$(key "$2")" ]; then cat "$S/dns/$(key "$2")"
    else echo "There aren't any DNS Servers set on $2."; fi ;;
  -setdnsservers)
    f="$S/dns/$(key "$2")"; shift 2
    if [ "$1" = empty ]; then : > "$f"; else printf '%s\n' "$@" > "$f"; fi ;;
  *) echo "** Error: The parameters were not valid."; exit 4 ;;
esac
)sh";
// Prints the same table whatever the arguments are; they matter just for the note in "calls".
constexpr const char* kNetstat = R"sh(#!/bin/sh
S="$DNSBLOCK_STANDIN_STATE"
{ printf netstat; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$S/calls"
cat "$S/routes"
)sh";
// One script serves as both "scutil" and "route", noting the name it was run under. It prints
// nothing, so a test can tell from "calls" whether either was used.
constexpr const char* kRecorder = R"sh(#!/bin/sh
{ printf "$(basename "$0")"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$DNSBLOCK_STANDIN_STATE/calls"
)sh";

// A shell would expand or split this name, so it arrives unchanged only if it is passed as a plain
// argument. Its "(2)" also looks like the order number that starts a listing entry.
constexpr const char* kOddName = "Dock \"USB\" 'LAN' $HOME `id` (2)";

std::string Hex(const std::string& text) {
  std::string hex;
  for (unsigned char c : text) hex += fmt::format("{:02x}", c);
  return hex;
}

// A Mac's network services as the stand-in tools show them.
struct Mac {
  // Declared before the members below, whose initialisers take their paths from these folders.
  TempDir state, bin;
  testing::ScopedEnv path{"PATH", bin.path().string() + ":" + std::getenv("PATH")};
  testing::ScopedEnv state_env{"DNSBLOCK_STANDIN_STATE", state.path().string()};
  // The constructor makes no "daemon" folder, which leaves a test free to put something else at
  // that path.
  Paths paths{state / "daemon/dnsblock.json", state / "resolv.conf"};
  std::string listing = "An asterisk (*) denotes that a network service is disabled.\n";
  std::string routes = "Routing tables\n\nInternet:\nDestination Gateway Flags Netif Expire\n";
  // The number last given to an enabled service. A disabled one is listed as "(*)" and uses up no
  // number.
  int order = 0;

  Mac() {
    WriteFile(bin / "networksetup", kNetworksetup, true);
    WriteFile(bin / "netstat", kNetstat, true);
    WriteFile(bin / "scutil", kRecorder, true);
    WriteFile(bin / "route", kRecorder, true);
    std::filesystem::create_directories(state / "dns");
    Write();
  }
  // A service with its manual servers; `routed` gives its device a default route.
  void Service(const std::string& name, const std::string& device, bool routed,
               const std::vector<std::string>& servers = {}, bool enabled = true) {
    // A first call with "Wi-Fi" and "en0" adds "(1) Wi-Fi" and, below it, "(Hardware Port: Wi-Fi,
    // Device: en0)".
    listing += (enabled ? fmt::format("({})", ++order) : std::string("(*)")) + " " + name +
               "\n(Hardware Port: " + name + ", Device: " + device + ")\n\n";
    // An unrouted device still appears in the table, on a subnet line, so finding its name there
    // is not enough to count as having a default route.
    routes += routed ? "default 192.168.1.1 UGScg " + device + "\n"
                     : "192.168.7 link#9 UCS " + device + "\n";
    // Without servers no file is made, and Dns() says "untouched" until a -setdnsservers call
    // creates one.
    if (!servers.empty())
      WriteFile(state / "dns" / Hex(name), fmt::format("{}\n", fmt::join(servers, "\n")));
    // Written at once, so a service added while a blocker is running shows up in its next listing.
    Write();
  }
  void Write() {
    WriteFile(state / "listing", listing);
    WriteFile(state / "routes", routes);
  }
  // "untouched", "empty", or the servers separated by spaces.
  std::string Dns(const std::string& name) const {
    auto file = state / "dns" / Hex(name);
    if (!std::filesystem::exists(file)) return "untouched";
    auto text = ReadFile(file);
    if (text.empty()) return "empty";
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text.substr(0, text.size() - 1);
  }
  std::string Calls() const { return ReadFile(state / "calls"); }
  void ForgetCalls() const { WriteFile(state / "calls", ""); }
  size_t Listings() const {
    size_t count = 0;
    // Moving one character past each match keeps find from returning it again. The log is read
    // anew at each step, so calls noted meanwhile can be counted too.
    for (size_t at = 0; (at = Calls().find("-listnetworkserviceorder", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  }
};

TEST(DarwinServices, ParseFromTextKeepsEnabledServicesInOrder) {
  struct Case {
    const char* text;
    // The fields of each entry are the service name, the hardware port and the device, in that
    // order; the USB row shows that the first two can differ.
    std::vector<NetworkType> want;
  } cases[] = {
      {"An asterisk (*) denotes that a network service is disabled.\n"
       "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
       "(*) Bluetooth PAN\n(Hardware Port: Bluetooth PAN, Device: en3)\n\n"
       "(2) Thunderbolt Bridge\n(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n",
       {{"Wi-Fi", "Wi-Fi", "en0"}, {"Thunderbolt Bridge", "Thunderbolt Bridge", "bridge0"}}},
      {"(12) Dock \"USB\" $HOME `id`\n(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n",
       {{"Dock \"USB\" $HOME `id`", "USB 10/100/1000 LAN", "en7"}}},
      // A service without a device (a VPN) has nothing to match.
      {"(1) Work VPN\n(Hardware Port: L2TP, Device: )\n(2) Wi-Fi\n(Hardware Port: Wi-Fi, Device: "
       "en0)\n",
       {{"Wi-Fi", "Wi-Fi", "en0"}}},
      {"** Error: no services\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFromText(c.text), c.want) << c.text;
}

TEST(DarwinServices, DnsServersAreTheLinesThatAreAddresses) {
  Mac mac;
  mac.Service("Wi-Fi", "en0", true);
  // Replaces the servers directly to mix in lines that must be dropped. The last one holds a valid
  // address after a space, so lines are judged untrimmed.
  WriteFile(mac.state / "dns" / Hex("Wi-Fi"),
            "192.168.1.1\nfe80::1\n2001:db8::53\nnot-an-address\n 8.8.8.8\n");
  EXPECT_EQ(getDnsInNetwork("Wi-Fi"),
            (std::vector<std::string>{"192.168.1.1", "fe80::1", "2001:db8::53"}));
  // The tool's sentence for a service without manual servers, and a tool error.
  EXPECT_EQ(getDnsInNetwork("Ethernet"), std::vector<std::string>{});
  EXPECT_EQ(getDnsInNetwork("-bad"), std::vector<std::string>{});
}

// Blocking needs a service that is both enabled and on a device with a default route. Bluetooth
// PAN fails the first condition and Ethernet the second, so both keep their servers throughout.
TEST(DarwinBlocker, TwoServicesBlockedAndRestoredOthersLeftAlone) {
  Mac mac;
  mac.Service("Wi-Fi", "en0", true, {"192.168.1.1", "8.8.8.8"});
  mac.Service(kOddName, "en7", true);
  mac.Service("Bluetooth PAN", "en3", true, {"9.9.9.9"}, /*enabled=*/false);
  mac.Service("Ethernet", "en5", /*routed=*/false, {"10.0.0.1"});
  darwinDnsBlocker blocker(mac.paths);

  ASSERT_TRUE(blocker.Start("utun3"));
  EXPECT_EQ(mac.Dns("Wi-Fi"), "1.0.0.1");
  EXPECT_EQ(mac.Dns(kOddName), "1.0.0.1");
  EXPECT_EQ(mac.Dns("Bluetooth PAN"), "9.9.9.9");
  EXPECT_EQ(mac.Dns("Ethernet"), "10.0.0.1");
  // The name reaches the tool as one argument, exactly; every test for a route is a netstat.
  EXPECT_NE(
      mac.Calls().find(std::string("networksetup [-setdnsservers] [") + kOddName + "] [1.0.0.1]\n"),
      std::string::npos)
      << mac.Calls();
  EXPECT_NE(mac.Calls().find("netstat [-nr]\n"), std::string::npos);
  // These two searches cover the whole log, so no service name or argument in this test may
  // contain "scutil" or "route".
  EXPECT_EQ(mac.Calls().find("scutil"), std::string::npos);
  EXPECT_EQ(mac.Calls().find("route"), std::string::npos);

  ASSERT_TRUE(blocker.Stop());
  EXPECT_EQ(mac.Dns("Wi-Fi"), "192.168.1.1 8.8.8.8");
  // This service had no manual servers, so restoring it passes the word "empty", which leaves an
  // empty file rather than none.
  EXPECT_EQ(mac.Dns(kOddName), "empty");
  EXPECT_EQ(mac.Dns("Bluetooth PAN"), "9.9.9.9");
  EXPECT_EQ(mac.Dns("Ethernet"), "10.0.0.1");
}

TEST(DarwinBlocker, StartTwiceThenStopLeavesNoServiceOnTheBlockServer) {
  Mac mac;
  mac.Service("Wi-Fi", "en0", true, {"192.168.1.1", "8.8.8.8"});
  mac.Service("Ethernet", "en5", true);
  darwinDnsBlocker blocker(mac.paths);
  ASSERT_TRUE(blocker.Start("utun3"));
  ASSERT_TRUE(blocker.Start("utun3"));
  ASSERT_TRUE(blocker.Stop());
  // The second snapshot saved 1.0.0.1 for both, which restores as "empty".
  EXPECT_EQ(mac.Dns("Wi-Fi"), "empty");
  EXPECT_EQ(mac.Dns("Ethernet"), "empty");
}

// While blocking is off, both calls succeed without even listing the services.
TEST(DarwinBlocker, StopWhileOffRunsNothing) {
  Mac mac;
  mac.Service("Wi-Fi", "en0", true, {"192.168.1.1"});
  darwinDnsBlocker blocker(mac.paths);
  EXPECT_TRUE(blocker.Stop());
  EXPECT_TRUE(blocker.OnInterfaceUpdate());
  EXPECT_EQ(mac.Calls(), "");
}

TEST(DarwinBlocker, AFailingListingChangesNothing) {
  Mac mac;
  mac.Service("Wi-Fi", "en0", true, {"192.168.1.1"});
  WriteFile(mac.state / "listing-status", "1");
  darwinDnsBlocker blocker(mac.paths);
  auto started = blocker.Start("utun3");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "exit status 1");
  EXPECT_EQ(mac.Dns("Wi-Fi"), "192.168.1.1");
  EXPECT_FALSE(std::filesystem::exists(mac.paths.saved));
  // Blocking stayed off: stopping runs nothing.
  mac.ForgetCalls();
  EXPECT_TRUE(blocker.Stop());
  EXPECT_EQ(mac.Calls(), "");
}

TEST(DarwinBlocker, ServersThatCannotBeSavedAreNotChanged) {
  Mac mac;
  mac.Service("Wi-Fi", "en0", true, {"192.168.1.1"});
  // A plain file at this path makes creating the folder fail even for root, which a folder without
  // write permission would not.
  WriteFile(mac.state / "daemon", "a file where the folder belongs");
  darwinDnsBlocker blocker(mac.paths);
  auto started = blocker.Start("utun3");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Text().starts_with("keep the saved DNS servers: create "))
      << started.error().Text();
  // Saving has to come before the first change: otherwise a failure here would leave Wi-Fi on the
  // block server with no record of what it had.
  EXPECT_EQ(mac.Dns("Wi-Fi"), "192.168.1.1");
  mac.ForgetCalls();
  EXPECT_TRUE(blocker.Stop());
  EXPECT_EQ(mac.Calls(), "");
}

TEST(DarwinBlocker, SavedServersOutliveTheBlockerThatSavedThem) {
  Mac mac;
  mac.Service("Wi-Fi", "en0", true, {"192.168.1.1", "8.8.8.8"});
  mac.Service(kOddName, "en7", true);
  {
    darwinDnsBlocker dying(mac.paths);
    ASSERT_TRUE(dying.Start("utun3"));
    struct stat info {};
    ASSERT_EQ(::stat(mac.paths.saved.c_str(), &info), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::getuid());
  }  // ends without Stop, as a killed daemon would
  EXPECT_EQ(mac.Dns("Wi-Fi"), "1.0.0.1");

  // Constructing a blocker on the same paths is enough to restore the saved servers and remove the
  // file; neither Start nor Stop is called for it.
  darwinDnsBlocker next(mac.paths);
  EXPECT_EQ(mac.Dns("Wi-Fi"), "192.168.1.1 8.8.8.8");
  EXPECT_EQ(mac.Dns(kOddName), "empty");
  EXPECT_FALSE(std::filesystem::exists(mac.paths.saved));
  mac.ForgetCalls();
  EXPECT_TRUE(next.Stop());  // blocking is off again
  EXPECT_EQ(mac.Calls(), "");
}

TEST(DarwinBlocker, UnreadableSavedServersAreLeftForSomeoneToLookAt) {
  Mac mac;
  mac.Service("Wi-Fi", "en0", true, {"192.168.1.1"});
  // The three are text that is not JSON, JSON with a bare string as a service's value, and JSON
  // whose top level is an array. For each, the constructor must run no tool and leave the file as
  // it was.
  for (const char* bad : {"{not json", "{\"services\": {\"Wi-Fi\": \"1.2.3.4\"}}", "[]"}) {
    WriteFile(mac.paths.saved, bad);
    darwinDnsBlocker blocker(mac.paths);
    EXPECT_EQ(mac.Calls(), "") << bad;
    EXPECT_EQ(ReadFile(mac.paths.saved), bad);
    EXPECT_TRUE(blocker.Stop());
  }
}

// A darwin routing message about an interface address: netmask (zero length), interface (link
// address named `name`, or an IPv4 address) and interface address slots.
std::vector<std::uint8_t> AddressMessage(std::uint8_t type, const std::string& name,
                                         std::uint8_t interface_family = route::kLinkFamily) {
  // The header starts with the total length in two bytes, then version, type and, from byte 4, the
  // bit mask of the slots present. The rest stays zero.
  std::vector<std::uint8_t> message(route::kAddressHeaderSize, 0);
  message[2] = route::kVersion;
  message[3] = type;
  // One bit per slot. The slots follow the header in rising bit order, so the inserts below must
  // keep their order: netmask, interface, interface address.
  std::int32_t present = (1 << 2) | (1 << route::kInterfaceSlot) | (1 << 5);
  std::memcpy(message.data() + 4, &present, sizeof present);
  message.insert(message.end(), {0, 0, 0, 0});  // the netmask: no length, four bytes
  // Eight fixed bytes of a link address: total length (filled in below), family, a two-byte index,
  // type, name length, hardware address length and selector length. The name and the six-byte
  // hardware address follow.
  std::vector<std::uint8_t> link{
      0, interface_family, 7, 0, 6, static_cast<std::uint8_t>(name.size()), 6, 0};
  link.insert(link.end(), name.begin(), name.end());
  link.insert(link.end(), {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03});
  // Set before the padding, which the length byte does not count: for "en0" it is 8 + 3 + 6 = 17,
  // and the slot then takes up 20 bytes.
  link[0] = static_cast<std::uint8_t>(link.size());
  while (link.size() % 4) link.push_back(0);
  message.insert(message.end(), link.begin(), link.end());
  // An IPv4 socket address of 16 bytes, family 2, port 0, holding 192.168.1.20.
  message.insert(message.end(), {16, 2, 0, 0, 192, 168, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0});
  // Taken once the slots are in, since it covers the whole message: for "en0" the header plus 4 +
  // 20 + 16 bytes.
  auto length = static_cast<std::uint16_t>(message.size());
  std::memcpy(message.data(), &length, sizeof length);
  return message;
}

TEST(DarwinRoute, ParseRIBFindsTheInterfaceOfAddressMessages) {
  auto added = AddressMessage(route::kNewAddress, "en0");
  auto removed = AddressMessage(route::kDelAddress, "utun4");
  auto both = added;
  // Two messages back to back, which the parser can separate only by the length at the start of
  // each.
  both.insert(both.end(), removed.begin(), removed.end());
  auto info = AddressMessage(0xe, "en0");  // RTM_IFINFO: not an address message
  info.resize(route::kAddressHeaderSize);
  // The length has to shrink along with the bytes, or the message would claim more than the buffer
  // holds and be refused instead of kept without a name.
  std::uint16_t info_length = route::kAddressHeaderSize;
  std::memcpy(info.data(), &info_length, 2);
  auto old_version = added;
  // A message of another version is passed over rather than treated as an error, so the result is
  // an empty list.
  old_version[2] = 4;
  auto inet_slot = AddressMessage(route::kNewAddress, "en0", 2);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::vector<std::optional<std::string>> names;  // one per message kept
  } cases[] = {
      {"added", added, {"en0"}},
      {"two in one read", both, {"en0", "utun4"}},
      {"interface info", info, {std::nullopt}},
      {"other version", old_version, {}},
      {"interface slot not a link address", inet_slot, {std::nullopt}},
  };
  for (const auto& c : cases) {
    auto parsed = route::ParseRIB(c.bytes);
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().Text();
    std::vector<std::optional<std::string>> names;
    for (const auto& message : *parsed) names.push_back(message.link_name);
    EXPECT_EQ(names, c.names) << c.what;
  }

  // The length field still states the full size although just ten bytes are left after the header.
  auto cut = added;
  cut.resize(route::kAddressHeaderSize + 10);
  // A parser that moves on by the stated length would never get past a message of length zero.
  std::vector<std::uint8_t> zero_length{0, 0, 5, 0xc};
  auto long_name = AddressMessage(route::kNewAddress, "en0");
  // Past the header and the four netmask bytes, byte 5 of the link address is its name length.
  // Sixty runs far beyond the 17 bytes that address has.
  long_name[route::kAddressHeaderSize + 4 + 5] = 60;
  for (const auto& bad : {cut, zero_length, long_name}) EXPECT_FALSE(route::ParseRIB(bad));
}

TEST(DarwinRoute, AnAddressOnANewServiceBlocksItAndTunnelAddressesAreIgnored) {
  Mac mac;
  mac.Service("Wi-Fi", "en0", true, {"192.168.1.1"});
  int ends[2];
  // Datagram sockets keep message boundaries, so each send below arrives as one read, as on a
  // routing socket.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
  auto blocker = std::make_shared<darwinDnsBlocker>(mac.paths);
  // The opener hands the watcher this end in place of a real routing socket; the test itself
  // closes just the other one.
  blocker->StartWatching([fd = ends[0]]() -> errors::Result<int> { return fd; });
  ASSERT_TRUE(blocker->Start("utun3"));
  mac.Service("USB LAN", "en7", true, {"10.1.1.1"});  // plugged in while blocking
  // Forgets the calls made by Start, so that the count below covers the re-apply alone.
  mac.ForgetCalls();

  auto send = [&](const std::vector<std::uint8_t>& bytes) {
    // A failed ASSERT returns from this lambda, not from the test, and it compiles only because
    // the lambda returns void.
    ASSERT_EQ(::send(ends[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  };
  // Start was given utun3, so this interface must be recognised as a tunnel by something other
  // than that exact name.
  send(AddressMessage(route::kNewAddress, "utun4"));
  send({1, 2, 3});  // no routing message: skipped
  // Sent last, and datagrams here arrive in order, so once USB LAN is blocked the two before it
  // have already been read.
  send(AddressMessage(route::kNewAddress, "en7"));
  // A re-apply lists the services three times; had the tunnel's message counted, six.
  ASSERT_TRUE(Eventually([&] { return mac.Dns("USB LAN") == "1.0.0.1"; }));
  EXPECT_EQ(mac.Listings(), 3u);
  EXPECT_EQ(mac.Dns("Wi-Fi"), "1.0.0.1");

  ::close(ends[1]);  // ends the watcher
  ASSERT_TRUE(blocker->Stop());
  EXPECT_EQ(mac.Dns("Wi-Fi"), "192.168.1.1");
  // Every service listed at a restore is set to "empty" first; the new one was saved after that.
  EXPECT_EQ(mac.Dns("USB LAN"), "empty");
}

}  // namespace
}  // namespace varnix::dnsblock
