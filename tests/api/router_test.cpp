/*
 * Pins down the router's matching rules, its error answers and the order of its middleware, by
 * calling Dispatch directly and comparing status and body. The table tests share one set of routes
 * whose handlers echo the route's name and parameters, so the body shows which route won and what
 * it was given. The other tests build small routers of their own, where a handler fails in a
 * chosen way or a trace records who ran when.
 */
#include "api/router.h"

#include <gtest/gtest.h>

namespace varnix::api {
namespace {

Request Make(std::string method, std::string target, std::string body = "") {
  return Request{.method = std::move(method), .target = std::move(target), .body = std::move(body)};
}

// Answers with the route's name and its parameters.
HandlerFunc Named(std::string name) {
  // The name is captured by value, because the handler runs long after Named has returned.
  return [name](Context& ctx) -> errors::Status {
    // A parameter the route does not have reads as an empty string, so one body shape serves all
    // routes. The JSON object sorts its keys, which is why the expected texts run key, q, route
    // whatever the order here.
    ctx.JSON(200, {{"route", name}, {"key", ctx.Param("key")}, {"q", ctx.QueryParam("q")}});
    return {};
  };
}

class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Add("GET", "/api/version", Named("version"));
    auto clash = router.MakeGroup("/api/clash");
    clash.POST("/", Named("clash start"));
    clash.DELETE("/", Named("clash stop"));
    clash.GET("/info", Named("clash info"));
    auto state = router.MakeGroup("/api/state");
    // The parameter route is registered before /fixed on purpose of the table: GET
    // /api/state/fixed must still reach "state fixed", so precedence cannot come from registration
    // order.
    state.GET("/:key", Named("state get"));
    state.PUT("/:key", Named("state put"));
    state.GET("/fixed", Named("state fixed"));
  }
  Router router;
};

TEST_F(RouterTable, Matching) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/version", 200, R"({"key":"","q":"","route":"version"})"},
      {"GET", "/api/version?x=1", 200, R"({"key":"","q":"","route":"version"})"},
      {"POST", "/api/clash/", 200, R"({"key":"","q":"","route":"clash start"})"},
      {"DELETE", "/api/clash/", 200, R"({"key":"","q":"","route":"clash stop"})"},
      // Paths are matched exactly: no trailing-slash or case rescue.
      {"POST", "/api/clash", 404, R"({"message":"Not Found"})"},
      {"GET", "/api/clash/info/", 404, R"({"message":"Not Found"})"},
      {"GET", "/API/version", 404, R"({"message":"Not Found"})"},
      {"GET", "/api/clash/", 405, R"({"message":"Method Not Allowed"})"},
      {"PATCH", "/api/version", 405, R"({"message":"Method Not Allowed"})"},
      // Parameters match exactly one non-empty segment and are percent-decoded.
      {"GET", "/api/state/user.profile?q=a+b", 200,
       R"({"key":"user.profile","q":"a b","route":"state get"})"},
      {"PUT", "/api/state/a%20b", 200, R"({"key":"a b","q":"","route":"state put"})"},
      {"GET", "/api/state/", 404, R"({"message":"Not Found"})"},
      {"GET", "/api/state/a/b", 404, R"({"message":"Not Found"})"},
      // A static segment wins over a parameter; other methods fall back to the parameter route.
      {"GET", "/api/state/fixed", 200, R"({"key":"","q":"","route":"state fixed"})"},
      {"PUT", "/api/state/fixed", 200, R"({"key":"fixed","q":"","route":"state put"})"},
      {"DELETE", "/api/state/fixed", 405, R"({"message":"Method Not Allowed"})"},
      {"GET", "/api/netfilter/", 404, R"({"message":"Not Found"})"},
  };
  // A known path with the wrong method gives 405, an unknown path 404. For PUT /api/state/fixed
  // the static segment has only GET, so the search goes on to /:key and the handler sees key
  // "fixed"; DELETE finds neither and ends as 405.
  for (const auto& c : cases) {
    auto response = router.Dispatch(Make(c.method, c.target));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
  }
}

// The same miss with GET would carry the "Not Found" JSON; for HEAD only the status may remain.
TEST_F(RouterTable, HeadGetsTheStatusWithoutABody) {
  auto response = router.Dispatch(Make("HEAD", "/api/nothing"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
}

TEST(Router, ReturnedErrorsBecomeTheRoutersAnswers) {
  Router router;
  router.Add("GET", "/http", [](Context&) -> errors::Status {
    // An HTTP error returned as it is keeps its own status and message in the answer.
    return std::unexpected(errors::Error::Http(409, "busy"));
  });
  router.Add("GET", "/plain", [](Context&) -> errors::Status { return errors::Fail("boom"); });
  router.Add("GET", "/traced-http", [](Context&) -> errors::Status {
    // Tracing changes the outcome: the wrapped error no longer counts as an HTTP error for the
    // router, so its 400 and "bad" give way to the generic 500.
    return std::unexpected(errors::Trace(errors::Error::Http(400, "bad")));
  });
  router.Add("GET", "/written", [](Context& ctx) -> errors::Status {
    ctx.JSON(202, {{"ok", true}});
    // The response is already written when this error is returned, so the 202 and its body stand
    // and "late" does not reach the client.
    return errors::Fail("late");
  });
  std::tuple<const char*, int, const char*> cases[] = {
      {"/http", 409, R"({"message":"busy"})"},
      {"/plain", 500, R"({"message":"Internal Server Error"})"},
      {"/traced-http", 500, R"({"message":"Internal Server Error"})"},
      {"/written", 202, R"({"ok":true})"},
  };
  for (auto [path, status, body] : cases) {
    auto response = router.Dispatch(Make("GET", path));
    EXPECT_EQ(response.status, status) << path;
    EXPECT_EQ(response.body, body) << path;
  }
}

TEST(Router, MiddlewareRunsOutermostFirstForEveryRequest) {
  Router router;
  std::vector<std::string> trace;
  for (std::string name : {"outer", "inner"}) {
    // The name is copied because the loop variable ends with each round, while the trace is shared
    // by reference and so must outlive the dispatches.
    router.Use([&trace, name](Context& ctx, const Next& next) {
      trace.push_back(name + ">");
      // Everything before this call happens on the way in, everything after it on the way out. The
      // first middleware added is therefore the first to start and the last to finish.
      auto status = next(ctx);
      trace.push_back("<" + name);
      return status;
    });
  }
  router.Add("GET", "/x", [&](Context& ctx) -> errors::Status {
    trace.push_back("handler");
    ctx.NoContent(204);
    return {};
  });
  EXPECT_EQ(router.Dispatch(Make("GET", "/x")).status, 204);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "handler", "<inner", "<outer"}));
  // Emptied so that the second comparison covers the unmatched request alone.
  trace.clear();
  EXPECT_EQ(router.Dispatch(Make("GET", "/missing")).status, 404);
  // Both layers run around the 404 too, with only the handler's entry gone; this is what lets a
  // middleware see requests that match no route.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));
}

}  // namespace
}  // namespace varnix::api
