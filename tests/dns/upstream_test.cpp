// The order in which a parallel exchange asks its upstreams, against the world's upstreams.
#include "dns/upstream.h"

#include <gtest/gtest.h>

#include "dns/client.h"
#include "doh_world.h"

namespace varnix::dns {
namespace {

using testing::WorldEnvironment;

// The TXT query for nuvrel.test.
const std::string kTxtQuery("\x00\x07\x01\x00\0\x01\0\0\0\0\0\0\x06nuvrel\x04test\0\0\x10\0\x01",
                            29);

class UpstreamOrder : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetUpstreams(world()); }
  void TearDown() override { testing::ResetUpstreams(world()); }
  static testing::World& world() { return WorldEnvironment::world(); }

  // Handles of the named upstreams, in the order given.
  static UpstreamList Upstreams(const std::vector<std::string>& names) {
    UpstreamList upstreams;
    for (const auto& url : testing::UpstreamUrls(world(), names)) {
      upstreams.push_back(*Upstream::Make(url, kUpstreamTimeout));
    }
    return upstreams;
  }
  static std::vector<std::string> Urls(const UpstreamList& upstreams) {
    std::vector<std::string> urls;
    for (const auto& upstream : upstreams) urls.push_back(upstream->url());
    return urls;
  }
};

// The upstream whose last answer came soonest is asked first, one never asked counts as soonest,
// one that failed is asked last; all of them are still asked.
TEST_F(UpstreamOrder, SoonestLastAnswerFirstFailuresLast) {
  testing::SetUpstream(world(), "alpha", "normal", 80);
  testing::SetUpstream(world(), "beta", "refuse");
  auto upstreams = Upstreams({"alpha", "beta", "gamma", "delta"});
  auto alpha = upstreams[0], beta = upstreams[1], gamma = upstreams[2], delta = upstreams[3];
  EXPECT_EQ(Urls(AskingOrder(upstreams)), Urls(upstreams)) << "nobody asked yet: the list's order";

  auto query = ParseMessage(kTxtQuery);
  ASSERT_TRUE(query) << query.error().Text();
  EXPECT_TRUE(alpha->Exchange(*query));
  EXPECT_FALSE(beta->Exchange(*query));
  EXPECT_TRUE(gamma->Exchange(*query));
  EXPECT_EQ(Urls(AskingOrder(upstreams)), Urls({delta, gamma, alpha, beta}));

  auto answer = ExchangeParallel(upstreams, *query);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->id, 7);
}

}  // namespace
}  // namespace varnix::dns
