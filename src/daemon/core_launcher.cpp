/*
 * Supplies what a launcher needs before a start: where the core and digest list lie, the argument
 * array, and the hash checked against that list.
 */
#include "daemon/core_launcher.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <filesystem>

namespace varnix::daemon {

CoreFiles CoreFilesBeside(const std::string& daemon_executable) {
  // Purely textual, so links are not resolved: "/opt/x/daemon" gives "/opt/x/clash".
  auto dir = std::filesystem::path(daemon_executable).parent_path();
  return {(dir / kCoreName).string(), (dir / kTrustListName).string()};
}

CoreCommandLine::CoreCommandLine(const daemonapi::ClashData& data)
    : args{data.BinaryPath, "-m", "-d", data.ConfigDir, "-f", data.ConfigFile} {
  // Pointers are taken once args is complete; growing it later could leave them dangling.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
}

// Reads from the current offset, so LoadImage seeks to 0 first.
errors::Result<std::string> Sha256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::FromErrno("read", "", errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  std::string hex;
  // Zero padding keeps two digits per byte (10 becomes "0a"), giving the 64 characters LoadDigests
  // requires.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace varnix::daemon
