// The DNS-over-HTTPS connection: stream framing, ordering, failures, deadlines and Close, against
// the world's upstreams.
#include "dns/conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "dns/client.h"
#include "dns/message.h"
#include "doh_world.h"

namespace varnix::dns {
namespace {

using namespace std::chrono_literals;
using testing::WorldEnvironment;

constexpr std::uint16_t kTypeTXT = 16;

// A query for one name and type, as a stub resolver writes it.
std::string Query(std::uint16_t id, std::string_view name, std::uint16_t type) {
  // Twelve header bytes: the id with its high byte first, a flags byte asking for recursion, a
  // question count of one, and zero for the other counts.
  std::string query = {
      static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label goes out behind its length, so "nuvrel.test" becomes 6 "nuvrel" 4 "test". For the
  // last label find returns npos, which min turns into the name's size; start then lands one past
  // the end and the loop stops.
  for (size_t start = 0; start < name.size();) {
    auto dot = std::min(name.find('.', start), name.size());
    query += static_cast<char>(dot - start);
    query += name.substr(start, dot - start);
    start = dot + 1;
  }
  query += '\0';
  // Type with its high byte first, then class 1 (IN). The TXT query for "nuvrel.test" comes to 12
  // + 12 + 1 + 4 = 29 bytes.
  query += {static_cast<char>(type >> 8), static_cast<char>(type & 0xFF), 0, 1};
  return query;
}

// Puts the two-byte length, high byte first, before a message, as DNS over a stream has it: a
// 29-byte query starts with 0x00 0x1D. Two bytes hold at most 65535, so longer messages do not fit
// this framing.
std::string Framed(std::string_view message) {
  return std::string{static_cast<char>(message.size() >> 8),
                     static_cast<char>(message.size() & 0xFF)} +
         std::string(message);
}

size_t LengthOf(std::string_view prefix) {
  // Through unsigned char, or a length byte of 0x80 and above could be sign-extended and spoil the
  // sum.
  return static_cast<unsigned char>(prefix[0]) << 8 | static_cast<unsigned char>(prefix[1]);
}

// Reads once, with no loop: the connection has to hand over all the bytes asked for in a single
// call. A short read shows up as a failed expectation, and the missing bytes stay zero in the
// result.
std::string ReadExactly(StreamConn& conn, size_t count) {
  std::string bytes(count, '\0');
  auto read = conn.Read(std::span<char>(bytes));
  EXPECT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read.value_or(0), count);
  return bytes;
}

class DnsConnTest : public ::testing::Test {
 protected:
  // Upstream modes live in the world, which all tests of the program share, so they are reset
  // before a test as well as after it.
  void SetUp() override { testing::ResetUpstreams(world()); }
  void TearDown() override { testing::ResetUpstreams(world()); }
  static testing::World& world() { return WorldEnvironment::world(); }
  static std::shared_ptr<Client> ClientOf(const std::vector<std::string>& names) {
    return BuildClient(testing::UpstreamUrls(world(), names));
  }
};

TEST_F(DnsConnTest, TwoByteReadThenTheAnswer) {
  // The client pointer is a temporary that ends with this statement; the connection has to work on
  // without the test holding the client.
  auto conn = ClientOf({"alpha"})->Conn();
  ASSERT_TRUE(conn->Write(Framed(Query(0x1234, "nuvrel.test", kTypeTXT))));
  // The first read takes just the prefix, so the connection must keep the rest of the answer for
  // the second read.
  auto length = LengthOf(ReadExactly(*conn, 2));
  auto answer = ParseMessage(ReadExactly(*conn, length));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->id, 0x1234);
  EXPECT_TRUE(answer->response);
  EXPECT_NE(answer->wire.find("v=nuvrel1 world"), std::string::npos);
}

TEST_F(DnsConnTest, ABigBufferTakesPrefixAndAnswerInOneRead) {
  auto conn = ClientOf({"alpha"})->Conn();
  ASSERT_TRUE(conn->Write(Framed(Query(7, "nuvrel.test", kTypeTXT))));
  std::string buffer(4096, '\0');
  auto read = conn->Read(std::span<char>(buffer));
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_GT(*read, 2u);
  // The read returns prefix and message together, so the length in the prefix is two less than the
  // count.
  EXPECT_EQ(LengthOf(buffer), *read - 2);
  // Nothing of the answer may be left buffered once it has been read whole.
  EXPECT_FALSE(conn->Readable());
}

TEST_F(DnsConnTest, TwoQueriesAreAnsweredInOrderByFourReads) {
  auto conn = ClientOf({"alpha", "beta"})->Conn();
  // Both queries are written before the first read, so the connection has to keep the second while
  // it answers the first.
  ASSERT_TRUE(conn->Write(Framed(Query(1, "nuvrel.test", kTypeTXT))));
  ASSERT_TRUE(conn->Write(Framed(Query(2, "api-a.nuvrel.test", 1))));
  for (std::uint16_t id : {1, 2}) {
    // The inner read takes the prefix, the outer one as many bytes as it announces: two reads for
    // each of the two answers.
    auto answer = ParseMessage(ReadExactly(*conn, LengthOf(ReadExactly(*conn, 2))));
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->id, id);
  }
}

TEST_F(DnsConnTest, MissingOrShortFramingIsUnexpectedEOF) {
  struct Case {
    const char* what;
    std::string written;
  };
  // The last case keeps 9 of 31 framed bytes: the two of the prefix, which announces 29, and 7 of
  // the message.
  std::vector<Case> cases = {
      {"nothing written", ""},
      {"half a length", std::string(1, '\0')},
      {"a length longer than the bytes after it",
       Framed(Query(3, "nuvrel.test", kTypeTXT)).substr(0, 9)},
  };
  for (const auto& c : cases) {
    auto conn = ClientOf({"alpha"})->Conn();
    // Write accepts incomplete framing without complaint; the error comes out at the read.
    ASSERT_TRUE(conn->Write(c.written));
    char buffer[512];
    auto read = conn->Read(buffer);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().Text(), kUnexpectedEOF) << c.what;
  }
}

TEST_F(DnsConnTest, AQueryThatIsNoDnsMessageFailsWithoutAskingAnyone) {
  auto conn = ClientOf({"alpha"})->Conn();
  // The prefix matches these seven bytes, so the framing is in order and it is the message,
  // shorter than a DNS header's 12 bytes, that fails.
  ASSERT_TRUE(conn->Write(Framed("not dns")));
  char buffer[64];
  auto read = conn->Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Text().find("dns:"), std::string::npos) << read.error().Text();
}

TEST_F(DnsConnTest, AnswersOfBrokenUpstreamsLoseToAGoodOne) {
  testing::SetUpstream(world(), "alpha", "garbage");
  testing::SetUpstream(world(), "beta", "error");
  testing::SetUpstream(world(), "gamma", "refuse");
  // Only "delta" still has the normal mode that SetUp gave it, so the answer has to be its own,
  // whatever the other three return or however soon they fail.
  auto conn = ClientOf({"alpha", "beta", "gamma", "delta"})->Conn();
  ASSERT_TRUE(conn->Write(Framed(Query(9, "nuvrel.test", kTypeTXT))));
  auto answer = ParseMessage(ReadExactly(*conn, LengthOf(ReadExactly(*conn, 2))));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->id, 9);
}

// The upstreams are asked in parallel: all of them timing out costs one timeout, not the sum.
TEST_F(DnsConnTest, AllUpstreamsDeadFailsAfterOneTimeout) {
  auto names = testing::UpstreamNames(world());  // seven: one after another would take 35 s
  for (const auto& name : names) testing::SetUpstream(world(), name, "dead");
  auto conn = ClientOf(names)->Conn();
  ASSERT_TRUE(conn->Write(Framed(Query(4, "nuvrel.test", kTypeTXT))));
  // The clock starts after the write, so what is measured is the read that waits for the exchange.
  auto started = std::chrono::steady_clock::now();
  char buffer[2];
  auto read = conn->Read(buffer);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Text().find("all upstreams failed"), std::string::npos);
  // The lower bound shows that the upstreams were waited for and did not fail at once. The upper
  // one, three timeouts of 5 s, leaves room for a slow machine and is still far below the 35 s of
  // asking in turn.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 3 * kUpstreamTimeout);
}

// The round trip sees the read deadline and the connection's cancellation.
TEST(DnsConnContext, DeadlinesAndCloseReachTheRoundTrip) {
  // Guards the list of deadlines, whichever thread the connection runs the round trip on.
  std::mutex mutex;
  std::vector<Deadline> seen;
  dnsConn conn([&](const Context& ctx, std::string_view query) -> errors::Result<std::string> {
    {
      std::lock_guard lock(mutex);
      seen.push_back(ctx.deadline());
    }
    if (query == "wait") {
      // Polls for the cancellation every 5 ms and gives up after 5 s, so a Close that does not
      // reach the context fails the test instead of hanging it.
      for (auto until = std::chrono::steady_clock::now() + 5s; !ctx.Done();) {
        if (std::chrono::steady_clock::now() > until) return errors::Fail("never cancelled");
        std::this_thread::sleep_for(5ms);
      }
      // Hands on the context's own error, which the read below must return unchanged.
      return std::unexpected(*ctx.Err());
    }
    return std::string(query);
  });
  char buffer[64];

  auto read_deadline = std::chrono::steady_clock::now() + 1h;
  // SetDeadline covers reads too: this value must turn up in the first round trip, in spite of the
  // write deadline set next.
  ASSERT_TRUE(conn.SetDeadline(read_deadline));
  ASSERT_TRUE(conn.SetWriteDeadline(std::chrono::steady_clock::now()));  // no effect
  ASSERT_TRUE(conn.Write(Framed("echo")));
  auto read = conn.Read(buffer);
  ASSERT_TRUE(read);
  // The round trip returns the bare four bytes; the connection adds the prefix itself, so six
  // bytes arrive.
  EXPECT_EQ(std::string(buffer, *read), Framed("echo"));

  // An empty deadline takes the earlier one away, and the second round trip must see none.
  ASSERT_TRUE(conn.SetReadDeadline(Deadline{}));
  ASSERT_TRUE(conn.Write(Framed("wait")));
  std::thread closer([&] {
    // The pause gives the read below time to enter the round trip, so that Close meets an exchange
    // in flight.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(conn.Close());  // not blocked by the exchange in flight
  });
  read = conn.Read(buffer);
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable would end the program.
  closer.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "context canceled");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], read_deadline);
  EXPECT_EQ(seen[1], Deadline{});
}

}  // namespace
}  // namespace varnix::dns
