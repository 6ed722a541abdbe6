// HTTPS clients against the world: whom they trust, and TLS connections kept between requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "doh_world.h"
#include "http/client.h"

namespace varnix::http {
namespace {

using testing::WorldEnvironment;

// Goes by the world's host name, so each request needs both a lookup and a certificate that fits
// that name.
std::string EchoUrl() {
  return testing::EchoBase(WorldEnvironment::world()) + "/anything";
}

TEST(TlsTrust, TheWorldIsTrustedOnlyThroughItsOwnCa) {
  struct Case {
    const char* name;
    std::string extra_ca_file;
    bool succeeds;
    const char* error_part;
  };
  auto world_ca = WorldEnvironment::world().info()["ca_file"].get<std::string>();
  // The system's CA file does not hold the world's CA, so a client given that one must refuse the
  // same server.
  const std::vector<Case> cases = {
      {"the world's CA", world_ca, true, ""},
      {"only other CAs", "/etc/ssl/certs/ca-certificates.crt", false, "certificate"},
      {"a CA file that is missing", "/nonexistent/ca.pem", false,
       "cannot read the CA file /nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    // A client of its own for each case, so that no connection opened under another case's trust
    // can be reused.
    Client client({.extra_ca_file = c.extra_ca_file});
    auto answer = client.Do({.url = EchoUrl()});
    ASSERT_EQ(answer.has_value(), c.succeeds) << c.name;
    if (answer) {
      EXPECT_EQ(answer->status, 200) << c.name;
    } else {
      EXPECT_NE(answer.error().Text().find(c.error_part), std::string::npos)
          << c.name << ": " << answer.error().Text();
    }
  }
}

TEST(TlsConnections, ALaterRequestReusesTheConnectionWithoutAHandshake) {
  Client client({.timings = true});
  auto first = client.Do({.url = EchoUrl()});
  auto second = client.Do({.method = "POST", .url = EchoUrl(), .body = "again"});
  // If the first request succeeded, the failure must be the second one's, so that error is
  // printed.
  ASSERT_TRUE(first && second) << (first ? second.error().Text() : first.error().Text());
  EXPECT_GT(first->timings.tls, 0);
  // Zero for connecting and for TLS means that the second request went over the first one's
  // connection.
  EXPECT_EQ(second->timings.connect, 0);
  EXPECT_EQ(second->timings.tls, 0);
  EXPECT_NE(second->body.find("again"), std::string::npos);
}

TEST(TlsConnections, ManyThreadsShareOneClient) {
  Client client(ClientOptions{});
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // A failed request is simply not counted, so one failure among the 8 * 10 requests brings
        // the sum below 80.
        auto answer = client.Do({.url = EchoUrl()});
        if (answer && answer->status == 200) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace varnix::http
