// The TUN device of the TUN mode (Linux: /dev/net/tun, IP packets without a header): created with
// an address, up, and with its routes. It belongs to this process alone, so closing it, or the
// process ending in any way, removes the device and every route through it. Needs CAP_NET_ADMIN.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "tun_settings.h"

namespace refcore {

// The device's own address (the source of the machine's captured connections) and the address
// the user-space stack answers from, on a /30 of the benchmarking range.
inline constexpr std::uint32_t kTunAddress = 0xC6120001;    // 198.18.0.1
inline constexpr std::uint32_t kStackAddress = 0xC6120002;  // 198.18.0.2
inline constexpr int kTunPrefixBits = 30;
inline constexpr int kTunMtu = 1500;

class TunDevice {
 public:
  // Creates the device named by `settings` ("utun%d": the next free number), addresses it, brings
  // it up and, with auto-route, routes `settings.routes` through it.
  static varnix::errors::Result<std::unique_ptr<TunDevice>> Open(const TunSettings& settings);
  ~TunDevice();  // the device and its routes go with the descriptor
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  int fd() const { return fd_; }  // non-blocking; one IPv4 or IPv6 packet per read or write
  const std::string& name() const { return name_; }

 private:
  TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

}  // namespace refcore
