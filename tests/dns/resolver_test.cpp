// Lookups through the process-wide resolver and the "/api/dns" routes, against the world's
// DNS-over-HTTPS upstreams.
#include "dns/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "dns/client.h"
#include "dns/message.h"
#include "dns/routes.h"
#include "doh_world.h"

namespace varnix::dns {
namespace {

using namespace std::chrono_literals;
using testing::WorldEnvironment;

// The routes on a Backend of their own.
class DnsRoutes : public ::testing::Test {
 protected:
  // The routes are built on the same registry that Get asks for its Backend, so a request reaches
  // the routes registered here.
  void SetUp() override {
    testing::ResetUpstreams(WorldEnvironment::world());
    registry_.Provide<api::Backend>(&api::BuildBackend);
    BuildDNSRoute(registry_);
  }
  void TearDown() override {
    testing::ResetUpstreams(WorldEnvironment::world());
    // Set only if the test called UseUpstreams. The resolver belongs to the whole process, so
    // without this step later tests would go on asking this test's upstreams.
    if (installed_) SetDefaultResolver(installed_);
  }
  // Hands the request straight to the router, with no socket or HTTP server between.
  api::Response Get(const std::string& target) {
    return (*registry_.Invoke<api::Backend>())
        ->router.Dispatch({.method = "GET", .target = target});
  }
  // Lookups go to these upstreams only, for the rest of the test.
  void UseUpstreams(const std::vector<std::string>& names) {
    // Keeps the current resolver for TearDown. Call this at most once in a test: a second call
    // would save the replacement and lose the original.
    installed_ = DefaultResolver();
    auto client = BuildClient(testing::UpstreamUrls(WorldEnvironment::world(), names));
    SetDefaultResolver(std::make_shared<const NameResolver>(client->Resolver()));
  }

 private:
  Registry registry_;
  std::shared_ptr<const NameResolver> installed_;
};

TEST_F(DnsRoutes, SrvRecordsComeFromTheFastUpstreamWhileOneIsDeadAndOneSlow) {
  auto& world = WorldEnvironment::world();
  testing::SetUpstream(world, "beta", "dead");
  testing::SetUpstream(world, "gamma", "normal", 3000);
  // The dead and the slow upstream stand before the fast one, so a lookup that went through the
  // list in turn would be too late for the limit below.
  UseUpstreams({"beta", "gamma", "alpha"});
  // Taken after the upstreams are set up, so the control requests do not count towards the limit.
  auto started = std::chrono::steady_clock::now();
  auto response = Get("/api/dns/srv?service=api&protocol=https&name=nuvrel.test");
  // Waiting for the slow one would take 3 s, for the dead one 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  ASSERT_EQ(response.status, 200) << response.body;
  auto data = nlohmann::json::parse(response.body).at("data");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]["Target"], "api-a.nuvrel.test.");  // priority 0 comes first
  EXPECT_EQ(data[0]["Priority"], 0);
  // The port is picked when the world starts, so it is compared with the world's info and not with
  // a fixed number.
  EXPECT_EQ(data[0]["Port"], world.info()["https_port"]);
  for (const auto& record : data) {
    EXPECT_TRUE(record["Target"].get<std::string>().ends_with(".")) << record;
    // Target, port, priority and weight, and no further field.
    EXPECT_EQ(record.size(), 4u);
  }
}

TEST_F(DnsRoutes, ServiceAndProtocolMayBeLeftEmpty) {
  // Without service and protocol the name is looked up as it stands, so it already carries the
  // "_service._protocol" labels itself.
  auto response = Get("/api/dns/srv?name=_web_redirector._https.nuvrel.test");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(nlohmann::json::parse(response.body)["data"][0]["Target"], "go.nuvrel.test.");
}

TEST_F(DnsRoutes, LookupFailuresAnswer500WithTheError) {
  struct Case {
    std::string target;
    std::string error;
  };
  // The error names the full name that was asked: service "api" and protocol "https" are put
  // before it as "_api._https.". A name that exists without SRV records reads the same as one that
  // does not exist.
  std::vector<Case> cases = {
      {"/api/dns/srv?service=api&protocol=https&name=nowhere.test",
       "lookup _api._https.nowhere.test: no such host"},
      {"/api/dns/srv?service=api&protocol=https&name=api-a.nuvrel.test",  // a name without SRV
       "lookup _api._https.api-a.nuvrel.test: no such host"},
      {"/api/dns/txt?target=nowhere.test", "lookup nowhere.test: no such host"},
  };
  for (const auto& c : cases) {
    auto response = Get(c.target);
    EXPECT_EQ(response.status, 500) << c.target;
    // Compares the whole body, so a further member beside "error" would fail the test too.
    EXPECT_EQ(nlohmann::json::parse(response.body), nlohmann::json({{"error", c.error}}))
        << c.target;
  }
}

TEST_F(DnsRoutes, TxtRecordsAnswerTheirTexts) {
  auto response = Get("/api/dns/txt?target=nuvrel.test");
  ASSERT_EQ(response.status, 200) << response.body;
  // The inner braces make an array of one text: the body is {"data":["v=nuvrel1 world"]}.
  EXPECT_EQ(nlohmann::json::parse(response.body), nlohmann::json({{"data", {"v=nuvrel1 world"}}}));
}

TEST_F(DnsRoutes, AllUpstreamsFailingIsAnErrorWithTheirReasons) {
  auto& world = WorldEnvironment::world();
  // Two different kinds of failure, with no good upstream left in the list to hide them.
  testing::SetUpstream(world, "alpha", "error");
  testing::SetUpstream(world, "beta", "garbage");
  UseUpstreams({"alpha", "beta"});
  auto response = Get("/api/dns/txt?target=nuvrel.test");
  ASSERT_EQ(response.status, 500);
  auto error = nlohmann::json::parse(response.body)["error"].get<std::string>();
  // Only the start is compared: the reasons follow it, and their order is not part of the test.
  EXPECT_TRUE(error.starts_with("lookup nuvrel.test: all upstreams failed")) << error;
  EXPECT_NE(error.find("unexpected status 502"), std::string::npos) << error;
}

TEST(HostLookup, NamesResolveOverDnsOverHttpsAndTheHostsFile) {
  auto resolver = DefaultResolver();
  // Shows that lookups go through the stub resolver and so over the installed upstreams, not
  // through the system's own lookup.
  ASSERT_TRUE(resolver->PreferStub());
  auto echo = resolver->LookupHost("echo.world.test");
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(*echo, std::vector<std::string>{"127.0.0.1"});
  auto local = resolver->LookupHost("localhost");
  ASSERT_TRUE(local) << local.error().Text();
  // Which loopback addresses "localhost" has depends on the machine's hosts file, so the test asks
  // only for at least one.
  EXPECT_FALSE(local->empty());
  auto missing = resolver->LookupHost("nowhere.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "lookup nowhere.test: no such host");
}

// Every exchange failing: the stub resolver gives up after its two tries instead of waiting out
// more exchange timeouts.
TEST(StubResolver, AFailedExchangeIsTriedTwice) {
  // Atomic, so that counting holds on whichever thread an exchange runs.
  std::atomic<int> exchanges = 0;
  // Stands in for dialling: network and address are ignored, and each call returns a fresh
  // connection whose round trip fails at once.
  NameResolver resolver([&](std::string_view, std::string_view) {
    return errors::Result<std::shared_ptr<StreamConn>>(
        std::make_shared<dnsConn>([&](const Context&, std::string_view) {
          ++exchanges;
          return errors::Result<std::string>(errors::Fail("all upstreams failed: i/o timeout"));
        }));
  });
  // The plus turns each lambda into a plain function pointer; as closures the two would have
  // different types and could not share one list.
  for (auto lookup : {+[](const NameResolver& r) { return r.LookupTXT("nuvrel.test").has_value(); },
                      +[](const NameResolver& r) {
                        return r.LookupSRV("api", "https", "nuvrel.test").has_value();
                      }}) {
    // Counted anew for each kind of lookup, so both must make exactly two exchanges.
    exchanges = 0;
    EXPECT_FALSE(lookup(resolver));
    EXPECT_EQ(exchanges, 2);
  }
  auto failed = resolver.LookupTXT("nuvrel.test");
  ASSERT_FALSE(failed);
  // The text of the exchange's error is kept, behind the name looked up.
  EXPECT_EQ(failed.error().Text(), "lookup nuvrel.test: all upstreams failed: i/o timeout");
}

TEST(SortSRV, PriorityFirstThenWeightDecidesTheOdds) {
  // A fixed seed makes the draws, and with them the counts below, the same on every run.
  std::mt19937 random(42);
  std::map<std::string, int> first_of_ten;
  for (int round = 0; round < 2000; ++round) {
    // Built anew in each round and out of order, so no round starts from the result of the one
    // before.
    std::vector<SRV> records = {
        {"zero.", 1, 10, 0}, {"heavy.", 1, 10, 50}, {"top.", 1, 0, 1}, {"light.", 1, 10, 5}};
    SortSRV(records, random);
    ASSERT_EQ(records[0].Target, "top.");
    for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].Priority, 10);
    EXPECT_EQ(records[3].Target, "zero.");  // weight 0 is only ever chosen last
    ++first_of_ten[records[1].Target];
  }
  // 50 : 5 odds for the first place of priority 10.
  EXPECT_GT(first_of_ten["heavy."], 7 * first_of_ten["light."]);
  // The light record must win at times, or the weights would be a fixed order and not odds.
  EXPECT_GT(first_of_ten["light."], 0);
}

// Whatever bytes arrive, reading a message ends in a message or an error.
TEST(Message, MalformedWireIsAnErrorNeverACrash) {
  // The strings hold zero bytes, so their lengths are given; without them the text would end at
  // the first zero. Eleven bytes are one short of a DNS header.
  std::vector<std::string> cases = {
      "",
      std::string(11, '\0'),
      std::string("\0\1\1\0\0\1\0\0\0\0\0\0", 12),                  // a question that is missing
      std::string("\0\1\1\0\0\1\0\0\0\0\0\0\xC0\x0C\0\1\0\1", 18),  // a name pointing at itself
      std::string("\0\1\1\0\0\1\0\0\0\0\0\0\xC0\x00\0\1\0\1", 18),  // a name in the header
      std::string("\0\1\1\0\0\1\0\0\0\0\0\0\x3F", 13),              // a label past the end
      std::string("\0\1\1\0\0\0\0\1\0\0\0\0\0\0\1\0\1\0\0\0\0\0\x09", 23),  // short record data
  };
  for (const auto& wire : cases) EXPECT_FALSE(ParseMessage(wire)) << wire.size();
  std::mt19937 random(7);
  std::string seed(
      "\x12\x34\x81\x80\0\1\0\1\0\0\0\0\3www\4test\0\0\1\0\1\xC0\x0C\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0"
      "\1",
      43);
  // The seed has to be a valid message, so that the changed copies get past the first checks and
  // reach the deeper parts of the parser.
  ASSERT_TRUE(ParseMessage(seed));
  // Either outcome of a round is fine, so the result is dropped; the test is that every call
  // returns.
  for (int round = 0; round < 20000; ++round) {
    auto wire = seed;
    // One to four changes, by the round: round 6 makes 1 + 6 % 4 = 3. Two may hit the same byte.
    for (int flips = 1 + round % 4; flips > 0; --flips) {
      wire[random() % wire.size()] = static_cast<char>(random());
    }
    // Cuts the message at a random length from 0 to 43; the + 1 lets the full length come up too.
    wire.resize(random() % (wire.size() + 1));
    (void)ParseMessage(wire);
  }
}

}  // namespace
}  // namespace varnix::dns
