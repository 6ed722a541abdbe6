/*
 * Finds the host name in the first bytes a client sends, leaving them queued on the socket.
 * PeekHost polls, peeks at what has arrived and hands it to SniffHost, which picks the TLS or the
 * HTTP parser by the leading bytes. The parsers keep no state between calls: they start again at
 * the first byte, and a kNeedMore verdict keeps PeekHost looping until its deadline. Names from
 * both parsers pass through Named, which normalises and checks them.
 */
#include "sniff.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace refcore {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTlsHeader = 5;
// A longer announced length is taken as not TLS. PeekHost adds the header to size its buffer: 5 +
// 18432 = 18437 bytes.
constexpr std::size_t kMaxTlsRecord = 16384 + 2048;  // a plaintext record with room to spare
constexpr std::size_t kMaxHttpHead = 8192;
constexpr std::size_t kMaxName = 253;

// Reads big-endian numbers and byte runs from a bounded view; any read past its end fails it.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  // Bytes 0x01 0x2c with width 2 give 1 << 8 | 0x2c = 300. The cast stops a byte above 0x7f from
  // sign-extending.
  std::size_t Number(std::size_t width) {
    std::size_t value = 0;
    for (auto byte : Take(width)) value = value << 8 | static_cast<unsigned char>(byte);
    return value;
  }
  std::string_view Take(std::size_t count) {
    // Failure is sticky: later reads return empty views or 0, so a caller can chain reads and test
    // ok() once.
    if (!ok_ || count > bytes_.size()) {
      ok_ = false;
      return {};
    }
    auto taken = bytes_.substr(0, count);
    bytes_.remove_prefix(count);
    return taken;
  }
  std::string_view Prefixed(std::size_t width) { return Take(Number(width)); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
  bool ok_ = true;
};

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || name.front() == '.' || name.front() == '-') {
    return false;
  }
  bool letters = false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
    letters = letters || std::isalpha(u);
  }
  return letters;  // "1.2.3.4" is an address, not a name
}

SniffResult Named(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The root dot goes before the check, so "Example.COM." becomes "example.com" and does not count
  // towards the length limit.
  if (lower.ends_with('.')) lower.pop_back();
  if (!IsHostName(lower)) return {};
  return {.verdict = Sniffed::kName, .name = std::move(lower)};
}

// The server_name extension of a whole ClientHello record.
SniffResult FromClientHello(std::string_view record) {
  Reader hello(record.substr(kTlsHeader));
  if (hello.Number(1) != 1) return {};  // not a ClientHello
  // A handshake message longer than this record fails here; body is then empty, its reads fail and
  // the result is kNone.
  Reader body(hello.Prefixed(3));
  body.Take(2 + 32);  // version, random
  body.Prefixed(1);   // session id
  body.Prefixed(2);   // cipher suites
  body.Prefixed(1);   // compression methods
  Reader extensions(body.Prefixed(2));
  while (body.ok() && extensions.ok() && !extensions.empty()) {
    auto type = extensions.Number(2);
    Reader data(extensions.Prefixed(2));
    // Type 0 is server_name. Other extensions are already stepped over, because Prefixed consumed
    // their data.
    if (type != 0) continue;
    Reader names(data.Prefixed(2));
    while (names.ok() && !names.empty()) {
      auto kind = names.Number(1);
      auto name = names.Prefixed(2);
      if (names.ok() && kind == 0) return Named(name);
    }
    return {};
  }
  return {};
}

SniffResult FromTls(std::string_view bytes) {
  if (bytes.size() < kTlsHeader) return {.verdict = Sniffed::kNeedMore};
  Reader header(bytes);
  header.Take(3);  // content type, version
  auto length = header.Number(2);
  if (length > kMaxTlsRecord) return {};
  if (bytes.size() < kTlsHeader + length) return {.verdict = Sniffed::kNeedMore};
  return FromClientHello(bytes.substr(0, kTlsHeader + length));
}

bool StartsWithMethod(std::string_view bytes) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  return std::ranges::any_of(kMethods, [&](auto method) {
    // Only the bytes present are compared, so "PO" passes as the start of "POST " and FromHttp can
    // ask for more.
    auto shown = std::min(bytes.size(), method.size());
    return bytes.substr(0, shown) == method.substr(0, shown);
  });
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The Host header of a request head; the port after it is not part of the name.
SniffResult FromHttp(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return {.verdict = bytes.size() < kMaxHttpHead ? Sniffed::kNeedMore : Sniffed::kNone};
  }
  // Keeps the CRLF of the last header, so that line is found like the others. The search starts at
  // the first CRLF, which skips the request line.
  auto head = bytes.substr(0, end + 2);
  for (auto line_start = head.find("\r\n"); line_start != std::string_view::npos;) {
    line_start += 2;
    auto line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) break;
    auto line = head.substr(line_start, line_end - line_start);
    line_start = line_end;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !SameLetters(line.substr(0, colon), "host")) continue;
    auto value = line.substr(colon + 1);
    // A blank value gives npos, which min clamps to the size; the empty rest is then refused by
    // Named.
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    value = value.substr(0, value.find_first_of(" \t"));
    if (value.starts_with('[')) return {};  // an IPv6 literal
    // Cuts at the last colon: "example.com:8080" becomes "example.com".
    return Named(value.substr(
        0, value.rfind(':') == std::string_view::npos ? value.size() : value.rfind(':')));
  }
  return {};
}

}  // namespace

SniffResult SniffHost(std::string_view first_bytes) {
  if (first_bytes.empty()) return {.verdict = Sniffed::kNeedMore};
  if (first_bytes.front() == 0x16) return FromTls(first_bytes);
  if (StartsWithMethod(first_bytes)) return FromHttp(first_bytes);
  return {};
}

bool SniffedPort(int port) {
  return port == 80 || port == 443 || port == 8080 || port == 8443;
}

std::optional<std::string> PeekHost(int fd, std::chrono::milliseconds wait) {
  std::string buffer(kTlsHeader + kMaxTlsRecord, '\0');
  // Set once, so a client that trickles bytes cannot stretch the wait.
  auto deadline = Clock::now() + wait;
  std::size_t seen = 0;
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    // Peeking returns the queue from its start, so n is the total so far, not the newly arrived
    // part.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;  // closed, or an error the relay will see
    auto sniffed = SniffHost(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (sniffed.verdict == Sniffed::kName) return sniffed.name;
    // With the buffer full, another peek could show nothing more, so kNeedMore would never be
    // settled.
    if (sniffed.verdict == Sniffed::kNone || static_cast<std::size_t>(n) == buffer.size()) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) == seen) {
      // Nothing new since the last look: poll would answer at once again, so wait a little.
      ::poll(nullptr, 0, 5);
    }
    seen = static_cast<std::size_t>(n);
  }
}

}  // namespace refcore
