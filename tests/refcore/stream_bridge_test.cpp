// A node's stream as a socket: bytes both ways, the end of either side, and connections from other
// programs turned away.
#include "stream_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace refcore {
namespace {

using namespace std::chrono_literals;
using varnix::errors::Result;

// A bridge to one end of a socket pair; the other end plays the node's server.
struct Bridged {
  std::unique_ptr<StreamBridge> bridge;
  Socket server;
};

Bridged Bridge() {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto bridge = StreamBridge::Open(std::make_unique<SocketStream>(Socket(pair[0])));
  EXPECT_TRUE(bridge) << bridge.error().Text();
  return {std::move(*bridge), Socket(pair[1])};
}

std::string ReadSome(int fd) {
  char buffer[256];
  SetReadTimeout(fd, 5s);
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(StreamBridge, CarriesBytesBothWaysUntilTheStreamEnds) {
  auto [bridge, server] = Bridge();
  auto socket = bridge->Connect();
  ASSERT_TRUE(socket) << socket.error().Text();
  ASSERT_TRUE(WriteAll(socket->fd(), "query"));
  EXPECT_EQ(ReadSome(server.fd()), "query");
  ASSERT_TRUE(WriteAll(server.fd(), "answer"));
  EXPECT_EQ(ReadSome(socket->fd()), "answer");
  ::shutdown(server.fd(), SHUT_RDWR);  // the node's end
  EXPECT_EQ(ReadSome(socket->fd()), "");
}

TEST(StreamBridge, EndsAtOnceWhetherOrNotAnyoneConnected) {
  for (bool connect : {false, true}) {
    auto [bridge, server] = Bridge();
    auto socket = connect ? bridge->Connect() : Result<Socket>(Socket());
    ASSERT_TRUE(socket);
    auto start = std::chrono::steady_clock::now();
    bridge.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << connect;
  }
}

TEST(StreamBridge, AnotherProgramIsTurnedAway) {
  auto [bridge, server] = Bridge();
  pid_t child = ::fork();
  if (child == 0) {
    // Another process: its connection is closed unanswered, and nothing reaches the node.
    auto socket = bridge->Connect();
    if (!socket) ::_exit(2);
    (void)::send(socket->fd(), "ride", 4, MSG_NOSIGNAL);
    ::_exit(ReadSome(socket->fd()).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);  // exited, and found the connection closed
  // The bridge still takes this process's own connection.
  auto socket = bridge->Connect();
  ASSERT_TRUE(socket);
  ASSERT_TRUE(WriteAll(socket->fd(), "mine"));
  EXPECT_EQ(ReadSome(server.fd()), "mine");
}

}  // namespace
}  // namespace refcore
