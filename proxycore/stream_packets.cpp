/*
 * Presents many single-destination streams as one packet connection. Sending finds the stream for
 * the datagram's peer or opens one and registers it with epoll; receiving picks one stream that
 * has something and labels its payload with that stream's destination. A stream stays in both the
 * list and the epoll set until a send or receive on it fails, which removes it from both.
 */
#include "stream_packets.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace refcore {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

namespace {

class StreamPackets : public PacketConn {
 public:
  StreamPackets(Socket epoll, OpenDatagramStream open)
      : epoll_(std::move(epoll)), open_(std::move(open)) {}

  int fd() const override { return epoll_.fd(); }

  bool HasBuffered() const override {
    return std::any_of(streams_.begin(), streams_.end(),
                       [](const Destination& each) { return each.stream->HasBuffered(); });
  }

  Status Send(const Datagram& datagram) override {
    auto known = std::find_if(streams_.begin(), streams_.end(),
                              [&](const Destination& each) { return each.to == datagram.peer; });
    if (known == streams_.end()) {
      auto opened = Open(datagram.peer);
      if (!opened) return std::unexpected(opened.error());
      known = *opened;
    }
    auto sent = known->stream->Send(datagram.payload);
    // The iterator is dead after this; the error is kept in `sent`, outside the stream.
    if (!sent) Drop(known);
    return sent;
  }

  Result<std::optional<Datagram>> Receive() override {
    // Buffered streams come first: epoll watches only sockets, so it would not report bytes
    // already taken off them.
    auto ready = std::find_if(streams_.begin(), streams_.end(),
                              [](const Destination& each) { return each.stream->HasBuffered(); });
    epoll_event event{};
    // The zero timeout makes this a check, not a wait, so with no stream ready the call returns
    // nothing.
    if (ready == streams_.end() && ::epoll_wait(epoll_.fd(), &event, 1, 0) == 1) {
      ready = std::find_if(streams_.begin(), streams_.end(), [&](const Destination& each) {
        return each.stream->fd() == event.data.fd;
      });
    }
    if (ready == streams_.end()) return std::nullopt;
    auto payload = ready->stream->Receive();
    if (!payload) {
      // Destroys the stream and invalidates `ready`; the error lives in `payload` and can still be
      // returned.
      Drop(ready);
      return std::unexpected(payload.error());
    }
    if (!*payload) return std::nullopt;
    return Datagram{.peer = ready->to, .payload = std::move(**payload)};
  }

 private:
  struct Destination {
    Endpoint to;
    std::unique_ptr<DatagramStream> stream;
  };
  using Iterator = std::vector<Destination>::iterator;

  Result<Iterator> Open(const Endpoint& to) {
    // Checked before opening, so a refused destination costs no connection. With 16 streams open,
    // a 17th destination fails while the known ones go on working.
    if (streams_.size() >= kMaxDatagramStreams) {
      return Fail("udp: " + Quote(to.host) + " is one destination too many (at most " +
                  std::to_string(kMaxDatagramStreams) + " at once)");
    }
    auto stream = open_(to);
    if (!stream) return std::unexpected(stream.error());
    // The descriptor stored here is what Receive matches against to find the stream again.
    epoll_event event{.events = EPOLLIN, .data = {.fd = (*stream)->fd()}};
    if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, (*stream)->fd(), &event) != 0) {
      return Fail(std::string("udp: epoll: ") + std::strerror(errno));
    }
    // Added only once epoll has accepted it; on the failure above, the local pointer closes the
    // stream. Growing the vector can invalidate iterators taken earlier, so callers use the one
    // returned.
    streams_.push_back({to, std::move(*stream)});
    return streams_.end() - 1;
  }

  void Drop(Iterator at) {
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, at->stream->fd(), nullptr);
    // Comes after the epoll removal, which still needs the stream to ask for its descriptor.
    streams_.erase(at);
  }

  Socket epoll_;
  OpenDatagramStream open_;
  std::vector<Destination> streams_;
};

}  // namespace

Result<std::unique_ptr<PacketConn>> PacketsOverStreams(OpenDatagramStream open) {
  Socket epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.fd() < 0) return Fail(std::string("udp: epoll: ") + std::strerror(errno));
  return std::make_unique<StreamPackets>(std::move(epoll), std::move(open));
}

}  // namespace refcore
