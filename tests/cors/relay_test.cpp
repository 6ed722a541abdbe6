// The relay against the world's echo host, through the local API's router.
#include "cors/relay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "cors/routes.h"
#include "doh_world.h"
#include "http/client.h"
#include "support/log_capture.h"

namespace varnix::cors {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::WorldEnvironment;

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Provide<api::Backend>(&api::BuildBackend);
    BuildCorsRoute(registry_);
  }
  api::Response Post(const std::string& body) {
    return (*registry_.Invoke<api::Backend>())
        ->router.Dispatch({.method = "POST",
                           .target = "/api/cors/",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = body});
  }
  api::Response Call(json request) { return Post(request.dump()); }
  static std::string Echo(const std::string& path) {
    return testing::EchoBase(WorldEnvironment::world()) + path;
  }

 private:
  Registry registry_;
};

TEST_F(Relay, AnErrorStatusOfTheTargetIsAnAnswerAndOneLogLine) {
  LogCapture log;
  auto response = Call({{"url", Echo("/status/404")}, {"method", "GET"}});
  ASSERT_EQ(response.status, 200) << response.body;
  auto answer = json::parse(response.body);
  EXPECT_EQ(answer["status"], 404);
  EXPECT_EQ(answer["data"], "status 404\n");
  EXPECT_EQ(answer["error"], "");
  EXPECT_EQ(answer["headers"]["Content-Type"], json({"text/plain; charset=utf-8"}));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"network request 404: status 404\n"});
}

TEST_F(Relay, ASilentTargetFailsAtTheCallsTimeLimit) {
  LogCapture log;
  auto started = std::chrono::steady_clock::now();
  auto response = Call({{"url", Echo("/delay/20000")}, {"timeout", 3}});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(response.status, 400);
  EXPECT_FALSE(json::parse(response.body)["error"].get<std::string>().empty());
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_TRUE(log.Messages()[0].starts_with("network request failed: GET ")) << log.All();
}

TEST(RelayTimeLimit, ZeroOrLessMeansTenSecondsAndNothingExceedsTheClientLimit) {
  std::vector<std::pair<std::int64_t, std::chrono::seconds>> cases = {
      {0, 10s}, {-5, 10s}, {3, 3s}, {120, 120s}, {100000, 120s}};
  for (auto [given, effective] : cases) EXPECT_EQ(EffectiveTimeout(given), effective) << given;
}

// Sign-in URLs carry the password: the page gets the whole error, the log no query or user.
TEST_F(Relay, SecretsInAFailedUrlNeverReachTheLog) {
  auto base = testing::EchoBase(WorldEnvironment::world());
  std::vector<std::string> urls = {
      Echo("/delay/20000?username=alice&pwd=hunter2"),
      "https://alice:hunter2@" + base.substr(8) + "/delay/20000",
      "https://nowhere.test/User/UserCLogin?username=alice&pwd=hunter2",
  };
  for (const auto& url : urls) {
    LogCapture log;
    auto response = Call({{"url", url}, {"method", "POST"}, {"timeout", 1}});
    EXPECT_EQ(response.status, 400) << url;
    EXPECT_NE(json::parse(response.body)["error"].get<std::string>().find(url), std::string::npos)
        << response.body;
    ASSERT_EQ(log.Messages().size(), 1u) << url;
    EXPECT_TRUE(log.All().starts_with("network request failed: ")) << log.All();
    EXPECT_EQ(log.All().find("hunter2"), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find("username"), std::string::npos) << log.All();
  }
}

TEST_F(Relay, CookiesComeBackOnTheNextCallAndEverySetCookieInOrder) {
  auto set = Call({{"url", Echo("/cookies/set?first=1&second=2&third=3")}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json::parse(set.body)["headers"]["Set-Cookie"],
            json({"first=1; Path=/", "second=2; Path=/", "third=3; Path=/"}));
  auto echoed = Call({{"url", Echo("/cookies")}});
  ASSERT_EQ(echoed.status, 200);
  auto cookie =
      json::parse(json::parse(echoed.body)["data"].get<std::string>())["cookie"].get<std::string>();
  for (auto pair : {"first=1", "second=2", "third=3"}) {
    EXPECT_NE(cookie.find(pair), std::string::npos) << cookie;
  }
}

// Only the relay's client keeps cookies; other clients send none.
TEST_F(Relay, OtherClientsKeepNoCookies) {
  auto rest = http::BuildRestClient();
  auto set = rest->Do({.url = Echo("/cookies/set?kept=no")});
  ASSERT_TRUE(set) << set.error().Text();
  auto echoed = rest->Do({.url = Echo("/cookies")});
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(json::parse(echoed->body)["cookie"], "");
}

TEST_F(Relay, RedirectsAreFollowedUpToTenRequests) {
  auto nine = Call({{"url", Echo("/redirect/9")}});
  ASSERT_EQ(nine.status, 200) << nine.body;
  EXPECT_EQ(json::parse(nine.body)["data"], "done\n");
  auto ten = Call({{"url", Echo("/redirect/10")}});
  ASSERT_EQ(ten.status, 400) << ten.body;
  EXPECT_TRUE(
      json::parse(ten.body)["error"].get<std::string>().ends_with(": stopped after 10 redirects"))
      << ten.body;
}

TEST_F(Relay, MethodHeadersAndBodyGoOutAsGivenEvenABodyOnGet) {
  auto response = Call({{"url", Echo("/anything/x?y=1")},
                        {"method", "GET"},
                        {"headers", {{"X-Probe", "42"}, {"User-Agent", "probe/1"}}},
                        {"body", "payload"}});
  ASSERT_EQ(response.status, 200) << response.body;
  auto seen = json::parse(json::parse(response.body)["data"].get<std::string>());
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["body"], "payload");
  std::map<std::string, std::string> headers;
  for (const auto& pair : seen["headers"]) headers[pair[0]] = pair[1];
  EXPECT_EQ(headers["X-Probe"], "42");
  EXPECT_EQ(headers["User-Agent"], "probe/1");  // replaces the browser's own
}

TEST_F(Relay, ABodyWithoutATypeGoesWithoutOne) {
  auto response = Call({{"url", Echo("/anything")}, {"method", "POST"}, {"body", "a=1"}});
  ASSERT_EQ(response.status, 200) << response.body;
  auto seen = json::parse(json::parse(response.body)["data"].get<std::string>());
  for (const auto& pair : seen["headers"]) EXPECT_NE(pair[0], "Content-Type") << pair[1];
}

TEST_F(Relay, ADecompressedAnswerNoLongerSaysItIsCompressed) {
  auto response = Call({{"url", Echo("/gzip")}});
  ASSERT_EQ(response.status, 200) << response.body;
  auto answer = json::parse(response.body);
  EXPECT_EQ(answer["data"], "{\"gzipped\": true}\n");
  EXPECT_FALSE(answer["headers"].contains("Content-Encoding")) << answer["headers"];
  EXPECT_FALSE(answer["headers"].contains("Content-Length")) << answer["headers"];
  EXPECT_EQ(answer["headers"]["Content-Type"], json({"application/json"}));
}

TEST_F(Relay, BadRequestsAnswer400AndSendNothing) {
  std::vector<std::string> bodies = {
      "not json",
      "",
      R"({"url": 5})",
      R"({"url": "https://x.test/", "timeout": 1.5})",
      R"({"url": "https://x.test/", "method": "GET /evil HTTP/1.1\r\nX:"})",
      R"({"url": "https://x.test/", "headers": {"X-A": "1\r\nInjected: yes"}})",
  };
  for (const auto& body : bodies) {
    auto response = Post(body);
    EXPECT_EQ(response.status, 400) << body;
    auto answer = json::parse(response.body);
    EXPECT_EQ(answer.size(), 1u) << body;
    EXPECT_FALSE(answer["error"].get<std::string>().empty()) << body;
  }
}

TEST(RedactURLs, UserInformationAndQueryAreLeftOut) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"Get \"https://a.test/login?user=x&pwd=y\": timeout",
       "Get \"https://a.test/login\": timeout"},
      {"POST https://bob:pw@a.test:8443/p?q#f: refused", "POST https://a.test:8443/p: refused"},
      {"http://a.test/x?1 then https://b.test/?2", "http://a.test/x then https://b.test/"},
      {"no url here", "no url here"},
      {"://odd ?x", "://odd ?x"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(RedactURLs(text), redacted) << text;
  EXPECT_EQ(RedactURL("a.test/login?pwd=1"), "a.test/login");
  EXPECT_EQ(RedactURL("user:pw@a.test/x"), "a.test/x");
}

}  // namespace
}  // namespace varnix::cors
