/*
 * Holds the plain-socket stream and the buffer and framing helpers that work on strings of bytes.
 * Reads append to the caller's string, so partial results gather there until a whole unit has
 * arrived.
 */
#include "stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace refcore {

using varnix::errors::Fail;
using varnix::errors::Result;
using varnix::errors::Status;

void Stream::CloseWrite() {
  ::shutdown(fd(), SHUT_WR);
}

void Stream::Abort() const {
  ::shutdown(fd(), SHUT_RDWR);
}

Result<std::string> ReadExact(Stream& stream, std::size_t size) {
  std::string out;
  while (out.size() < size) {
    // Asking only for the remainder leaves later bytes in the stream. Progress is judged by size,
    // since a TLS read can succeed without adding any.
    auto more = stream.ReadSome(out, size - out.size());
    if (!more) return std::unexpected(more.error());
    if (!*more) return Fail("read: connection closed");
  }
  return out;
}

void Consume(std::string& buffer, std::size_t count) {
  buffer.erase(0, count);
  // Erasing keeps the capacity; swapping with a fresh string releases it.
  if (buffer.empty()) std::string().swap(buffer);
}

std::string BigEndian(std::uint64_t value, std::size_t width) {
  std::string out;
  // With width 2, 0x1234 gives 12 then 34; higher bytes of a wider value are dropped.
  for (std::size_t i = width; i-- > 0;) out += static_cast<char>(value >> (8 * i));
  return out;
}

std::optional<std::string_view> LengthPrefixed(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  std::size_t size = static_cast<std::uint8_t>(data[0]) << 8 | static_cast<std::uint8_t>(data[1]);
  if (data.size() < 2 + size) return std::nullopt;
  return data.substr(2, size);
}

Result<bool> SocketStream::ReadSome(std::string& out, std::size_t limit) {
  std::size_t start = out.size();
  out.resize(start + limit);
  ssize_t n;
  do {
    n = ::recv(fd(), out.data() + start, limit, 0);
  } while (n < 0 && errno == EINTR);
  // Trims the unused room; after an error the string is back to its old length.
  out.resize(start + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
  return n > 0;
}

Status SocketStream::Write(std::string_view data) {
  return WriteAll(fd(), data);
}

}  // namespace refcore
