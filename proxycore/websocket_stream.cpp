/*
 * Runs the client half of the WebSocket protocol over an inner stream. `Connect` sends the upgrade
 * request, checks the answer and leaves whatever follows its head in `raw_`, where reading goes
 * on. `ReadSome` alternates between `TakeFrameHead`, which sets `frame_left_` from a data frame's
 * head, and handing out that many payload bytes; control frames are dealt with on the way. `Write`
 * and the answers to pings share `SendFrame`.
 */
#include "websocket_stream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "aead.h"

namespace refcore {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::uint8_t kFinal = 0x80, kMasked = 0x80;
constexpr std::uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

std::string Base64(std::string_view data) {
  // The extra byte is for the terminating zero `EVP_EncodeBlock` writes: 16 bytes of input need 24
  // characters and a buffer of 25. The resize cuts it off again.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of header `name` (lower case) in an HTTP head; nothing when it is absent.
std::optional<std::string> HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = Lower(head);
  // The line break in front keeps the name from matching inside a value or at the end of a longer
  // header name.
  auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  at += name.size() + 3;
  auto end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  // A blank value ends up empty: the first call erases everything, and in the second npos + 1
  // wraps to 0.
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t") + 1);
  return value;
}

}  // namespace

std::string WebSocketAcceptFor(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return Base64(std::string_view(reinterpret_cast<char*>(digest), size));
}

Result<std::unique_ptr<WebSocketStream>> WebSocketStream::Connect(std::unique_ptr<Stream> inner,
                                                                  const WebSocketRequest& request) {
  std::unique_ptr<WebSocketStream> stream(new WebSocketStream(std::move(inner)));
  std::string key = Base64(RandomBytes(16));
  auto has_host = std::any_of(request.headers.begin(), request.headers.end(),
                              [](const auto& header) { return Lower(header.first) == "host"; });
  std::string head = "GET " + request.path + " HTTP/1.1\r\n";
  if (!has_host) head += "Host: " + request.host + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto ok = stream->inner_->Write(head); !ok) return std::unexpected(ok.error());
  // The answer's head; what follows it is already the first frames.
  std::string& raw = stream->raw_;
  std::size_t end;
  while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
    if (raw.size() >= kMaxHead) return Fail("websocket: the answer's head is too long");
    auto more = stream->inner_->ReadSome(raw, kMaxHead - raw.size());
    if (!more) return std::unexpected(more.error());
    if (!*more) return Fail("websocket: the server closed the connection without answering");
  }
  // Keeps the line break that ends the last header, which `HeaderValue` looks for as the end of a
  // value.
  std::string answer = raw.substr(0, end + 2);
  raw.erase(0, end + 4);
  std::string status = answer.substr(0, answer.find("\r\n"));
  if (!status.starts_with("HTTP/1.1 101")) {
    return Fail("websocket: the server answered " + Quote(status.substr(0, 80)) + " for " +
                Quote(request.path));
  }
  // A missing header compares unequal too, so it fails like a wrong one.
  if (HeaderValue(answer, "sec-websocket-accept") != WebSocketAcceptFor(key)) {
    return Fail("websocket: the server's Sec-WebSocket-Accept does not match");
  }
  return stream;
}

// Bytes held here do not show when `fd()` is polled, so a caller has to ask this before waiting.
bool WebSocketStream::HasBuffered() const {
  return !raw_.empty() || inner_->HasBuffered();
}

// True may come with nothing appended; false means the closing frame, or the inner stream's end
// between two frames.
Result<bool> WebSocketStream::ReadSome(std::string& out, std::size_t limit) {
  for (;;) {
    if (frame_left_ > 0 && !raw_.empty()) {
      auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>({limit, raw_.size(), frame_left_}));
      out.append(raw_, 0, take);
      Consume(raw_, take);
      frame_left_ -= take;
      return true;
    }
    if (frame_left_ == 0 && !raw_.empty()) {
      auto next = TakeFrameHead();
      if (!next) return std::unexpected(next.error());
      if (*next == Next::kEnd) return false;
      if (*next == Next::kTaken) {
        // Nothing for the caller (a control frame, say): return rather than wait for more.
        if (frame_left_ == 0 && raw_.empty()) return true;
        continue;
      }
    }
    // Reached only when `raw_` is empty or holds an incomplete frame head or control frame, so
    // payload already here never waits for the inner stream.
    std::size_t before = raw_.size();
    auto more = inner_->ReadSome(raw_, 16 * 1024);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (frame_left_ > 0 || !raw_.empty()) return Fail("websocket: a frame was cut short");
      return false;
    }
    if (raw_.size() == before) return true;  // nothing for the caller yet
  }
}

// Removes nothing from `raw_` until the head, or the whole control frame, is there; after `kMore`
// parsing simply starts again from the first byte.
Result<WebSocketStream::Next> WebSocketStream::TakeFrameHead() {
  if (raw_.size() < 2) return Next::kMore;
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(raw_[at]); };
  std::uint8_t opcode = byte(0) & 0x0f;
  if (byte(1) & kMasked) return Fail("websocket: the server sent a masked frame");
  std::uint64_t size = byte(1) & 0x7f;
  std::size_t head = 2;
  // 126 and 127 announce a length in the next 2 or 8 bytes, high byte first: 126 followed by 0x01
  // 0x00 means 256.
  if (size >= 126) {
    std::size_t width = size == 126 ? 2 : 8;
    if (raw_.size() < 2 + width) return Next::kMore;
    size = 0;
    for (std::size_t i = 0; i < width; ++i) size = size << 8 | byte(2 + i);
    head += width;
  }
  if (opcode == kContinuation || opcode == kText || opcode == kBinary) {
    Consume(raw_, head);
    // The payload is not waited for; `ReadSome` hands it out as it arrives. The final bit is not
    // looked at, since fragments simply join the byte stream.
    frame_left_ = size;
    return Next::kTaken;
  }
  // Checked before waiting for the payload, so an oversized control frame is refused instead of
  // being collected in `raw_`.
  if (size > kMaxControlPayload || (opcode != kClose && opcode != kPing && opcode != kPong)) {
    return Fail("websocket: a malformed frame");
  }
  if (raw_.size() < head + size) return Next::kMore;
  std::string payload = raw_.substr(head, size);
  Consume(raw_, head + size);
  if (opcode == kClose) return Next::kEnd;
  // The pong returns the ping's payload. Reading can therefore write to `inner_`, and a failure of
  // that write fails the read.
  if (opcode == kPing) {
    if (auto ok = SendFrame(kPong, payload); !ok) return std::unexpected(ok.error());
  }
  return Next::kTaken;
}

Status WebSocketStream::Write(std::string_view data) {
  return SendFrame(kBinary, data);
}

Status WebSocketStream::SendFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(kFinal | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(kMasked | payload.size());
  } else {
    // 300 bytes take the 2-byte form: 0xfe (mask bit and 126), then 0x01 0x2c.
    std::size_t width = payload.size() <= 0xffff ? 2 : 8;
    frame += static_cast<char>(kMasked | (width == 2 ? 126 : 127));
    for (std::size_t i = width; i-- > 0;) frame += static_cast<char>(payload.size() >> (8 * i));
  }
  std::string mask = RandomBytes(4);
  frame += mask;
  std::size_t start = frame.size();
  frame += payload;
  // The mask counts from the first payload byte, not from the start of the frame; the head itself
  // goes out unmasked.
  for (std::size_t i = start; i < frame.size(); ++i) frame[i] ^= mask[(i - start) % 4];
  return inner_->Write(frame);
}

}  // namespace refcore
