/*
 * Creates a TUN interface through /dev/net/tun and sets it up with ioctls on throwaway sockets.
 * Open goes in a fixed order: create the device, learn its real name, give it address, MTU and the
 * up flag, then add the IPv4 and IPv6 routes, which need a device that is up. A failure at any
 * step returns an error and lets go of the descriptor, which takes the half-configured device with
 * it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/fd.h"
#include "tun_device.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Status;
using varnix::os::Fd;

// The ioctls take a plain sockaddr; it has the size of sockaddr_in, so copying the bytes converts
// one to the other.
sockaddr AddressOf(std::uint32_t host_order) {
  sockaddr_in in{.sin_family = AF_INET};
  in.sin_addr.s_addr = htonl(host_order);
  sockaddr out{};
  std::memcpy(&out, &in, sizeof in);
  return out;
}

// Shifting a 32-bit value by 32 is undefined, hence the case for 0. Mask(30) is 0xFFFFFFFC.
std::uint32_t Mask(int bits) {
  return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
}

// Call it straight after the failing system call, since the message reads errno.
std::unexpected<varnix::errors::Error> Failed(const std::string& what, const std::string& device) {
  return Fail(what + " " + device + ": " + std::strerror(errno));
}

// Address, MTU and the up flag, through the classic interface ioctls.
Status Configure(int control, const std::string& name) {
  // The address, netmask, MTU and flags share one union inside ifreq, so each is filled in just
  // before its own ioctl; the name lies outside the union and stays. The address goes first
  // because the netmask applies to an address already set.
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_addr = AddressOf(kTunAddress);
  if (::ioctl(control, SIOCSIFADDR, &request) != 0) return Failed("address", name);
  request.ifr_netmask = AddressOf(Mask(kTunPrefixBits));
  if (::ioctl(control, SIOCSIFNETMASK, &request) != 0) return Failed("netmask", name);
  request.ifr_mtu = kTunMtu;
  if (::ioctl(control, SIOCSIFMTU, &request) != 0) return Failed("mtu", name);
  // Reads the current flags first, so that setting the two below keeps the others.
  if (::ioctl(control, SIOCGIFFLAGS, &request) != 0) return Failed("flags", name);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(control, SIOCSIFFLAGS, &request) != 0) return Failed("up", name);
  return {};
}

// A route of the main table through the device: it exists only as long as the device does.
Status AddRoute(int control, std::string& name, const Cidr4& network) {
  rtentry route{};
  route.rt_dst = AddressOf(network.network);
  route.rt_genmask = AddressOf(Mask(network.bits));
  route.rt_flags = RTF_UP;
  // rt_dev is a plain char pointer, which is why `name` comes in as a non-const reference. Without
  // a gateway flag the route leads straight out of the device.
  route.rt_dev = name.data();
  if (::ioctl(control, SIOCADDRT, &route) != 0) {
    return Fail("route " + FormatCidr4(network) + " via " + name + ": " + std::strerror(errno));
  }
  return {};
}

Status AddRoute6(const std::string& name, const Cidr6& network) {
  Fd control(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  in6_rtmsg route{};
  std::memcpy(&route.rtmsg_dst, network.network.data(), 16);
  route.rtmsg_dst_len = static_cast<std::uint16_t>(network.bits);
  route.rtmsg_metric = 1;
  route.rtmsg_flags = RTF_UP;
  route.rtmsg_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
  // Checks the socket and the interface index (0 for an unknown name) together with the ioctl, so
  // one message covers all three.
  if (control.fd < 0 || route.rtmsg_ifindex == 0 || ::ioctl(control.fd, SIOCADDRT, &route) != 0) {
    return Fail("route " + FormatCidr6(network) + " via " + name + ": " + std::strerror(errno));
  }
  return {};
}

// Whether the machine speaks IPv6 at all: without it, IPv4 alone is all there is to capture.
bool MachineHasIpv6() {
  Fd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Starts as disabled, so a failed read counts as no IPv6.
  char disabled = '1';
  Fd flag(::open("/proc/sys/net/ipv6/conf/all/disable_ipv6", O_RDONLY | O_CLOEXEC));
  return probe.fd >= 0 && flag.fd >= 0 && ::read(flag.fd, &disabled, 1) == 1 && disabled == '0';
}

// The IPv6 routes: a machine with IPv6 must route it through the device too, or it would leave
// outside the tunnel.
Status AddRoutes6(const std::string& name, const std::vector<Cidr6>& networks) {
  if (!MachineHasIpv6()) {
    spdlog::warn("TUN: this machine has no IPv6; IPv4 alone goes through {}", name);
    return {};
  }
  for (const auto& network : networks) {
    if (auto ok = AddRoute6(name, network); !ok) return ok;
  }
  return {};
}

}  // namespace

varnix::errors::Result<std::unique_ptr<TunDevice>> TunDevice::Open(const TunSettings& settings) {
  Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.fd < 0) return Fail(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq request{};
  // IFF_NO_PI leaves out the four-byte prefix, so a packet's first byte is its IP version and
  // header length.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, settings.device.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tun.fd, TUNSETIFF, &request) != 0) return Failed("create", settings.device);
  // The kernel has written the real name back: "utun%d" may have become "utun0". The steps below
  // need this one, not the one asked for.
  std::string name = request.ifr_name;
  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  if (auto ok = Configure(control.fd, name); !ok) return std::unexpected(ok.error());
  if (settings.auto_route) {
    for (const auto& network : settings.routes) {
      if (auto ok = AddRoute(control.fd, name, network); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = AddRoutes6(name, settings.routes6); !ok) return std::unexpected(ok.error());
  }
  std::unique_ptr<TunDevice> device(new TunDevice(tun.fd, std::move(name)));
  // The device object owns the descriptor now; -1 keeps `tun` from closing it on return.
  tun.fd = -1;
  return device;
}

TunDevice::~TunDevice() {
  ::close(fd_);
}

}  // namespace refcore
