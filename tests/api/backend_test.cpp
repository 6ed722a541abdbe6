/*
 * Checks how handler results become HTTP answers, by dispatching requests straight into a router
 * with no sockets. The fixture builds the backend and adds small routes beside its own, so one
 * parsed body or one error can be followed through both the plain router answer and the data/error
 * envelope. Exceptions are tried the same way, with and without the recovery middleware. The last
 * tests use routers or a registry of their own, since they watch request logging and handler
 * registration apart from the backend.
 */
#include "api/backend.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "api/envelope.h"
#include "crash/safe.h"

namespace varnix::api {
namespace {

struct ValueBody {
  std::string value;
  int count = 0;
};
// A missing key keeps the member's default and an unknown key is ignored. A value of the wrong
// type makes get_to throw, so {"value":5} is what leads to the unmarshal error expected below.
void from_json(const nlohmann::json& j, ValueBody& body) {
  if (j.contains("value")) j.at("value").get_to(body.value);
  if (j.contains("count")) j.at("count").get_to(body.count);
}

struct Figures {
  std::uint64_t total;
  std::shared_ptr<std::string> note;
};
// A null note becomes JSON null instead of being dereferenced.
void to_json(nlohmann::json& j, const Figures& f) {
  j = {{"total", f.total}, {"note", f.note ? nlohmann::json(*f.note) : nlohmann::json()}};
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = *BuildBackend(registry);
    auto& router = backend->router;
    router.Add("POST", "/bind/router", [](Context& ctx) -> errors::Status {
      auto body = ParseBody<ValueBody>(ctx);
      if (!body) return std::unexpected(body.error());
      ctx.JSON(200, {{"value", body->value}, {"count", body->count}});
      return {};
    });
    router.Add("POST", "/bind/envelope", [](Context& ctx) -> errors::Status {
      auto body = ParseBody<ValueBody>(ctx);
      // Only success or the error is passed on; the parsed value is dropped, so a good body ends
      // as a 204 with nothing in it.
      return WithEmptyResponse(ctx, body ? errors::Status() : std::unexpected(body.error()));
    });
    router.Add("GET", "/data", [](Context& ctx) {
      // UINT64_MAX lies above 2^53, so its digits come out intact only if the number never passes
      // through a double.
      return WithDataResponse(
          ctx, errors::Result<Figures>(Figures{UINT64_MAX, std::make_shared<std::string>("n")}));
    });
    router.Add("GET", "/data-error", [](Context& ctx) {
      return WithDataResponse(
          ctx,
          errors::Result<Figures>(std::unexpected(errors::Trace(errors::Error("no figures")))));
    });
    router.Add("GET", "/panic", [](Context& ctx) -> errors::Status {
      // Set before the throw, so the handler fails with its response already partly filled.
      ctx.response().headers.emplace_back("X-Partial", "1");
      throw std::runtime_error("index out of range");
    });
    router.Add("GET", "/abort", [](Context&) -> errors::Status { throw AbortHandler{}; });
  }
  Response Send(std::string method, std::string target, std::string body = "",
                Headers headers = {}) {
    return backend->router.Dispatch(
        Request{.method = method, .target = target, .headers = headers, .body = body});
  }
  // Declared before the backend, so it is destroyed after it.
  Registry registry;
  std::shared_ptr<Backend> backend;
};

TEST_F(BackendTest, VersionAnswersWithoutEnvelope) {
  auto response = Send("GET", "/api/version");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"status":"OK"})");
}

TEST_F(BackendTest, BodiesAreParsedWhateverTheContentType) {
  struct Case {
    std::string body;
    Headers headers;
    int router_status;
    std::string router_body;
    std::string envelope_error;  // empty: 204
  } cases[] = {
      {R"({"value":"v","count":2})", {}, 200, R"({"count":2,"value":"v"})", ""},
      {R"({"value":"v"})", {{"Content-Type", "text/plain"}}, 200, R"({"count":0,"value":"v"})", ""},
      {R"({"value":"v","other":[1]} trailing)", {}, 200, R"({"count":0,"value":"v"})", ""},
      {"", {{"Content-Type", "application/json"}}, 500, "", "EOF"},
      {"  \n", {}, 500, "", "EOF"},
      {"{bad", {}, 500, "", "code=400, message=Syntax error: offset="},
      {R"({"value":"v","count":1e999})", {}, 500, "", "code=400, message=Syntax error: "},
      {R"({"value":5})", {}, 500, "", "code=400, message=Unmarshal type error: "},
  };
  // Each body goes through both routes. For "{bad" the error text says code=400, yet the plain
  // route, which returns the error to the router, answers 500 with the generic message; the
  // envelope route answers 400 and shows the text.
  for (const auto& c : cases) {
    auto routed = Send("POST", "/bind/router", c.body, c.headers);
    EXPECT_EQ(routed.status, c.router_status) << c.body;
    if (c.router_status == 500) {
      EXPECT_EQ(routed.body, R"({"message":"Internal Server Error"})");
    } else {
      EXPECT_EQ(routed.body, c.router_body);
    }
    auto enveloped = Send("POST", "/bind/envelope", c.body, c.headers);
    if (c.envelope_error.empty()) {
      EXPECT_EQ(enveloped.status, 204) << c.body;
      EXPECT_EQ(enveloped.body, "");
    } else {
      EXPECT_EQ(enveloped.status, 400) << c.body;
      auto error = nlohmann::json::parse(enveloped.body)["error"].get<std::string>();
      // Only the start is compared, because a syntax error goes on with the parser's offset and
      // wording.
      EXPECT_TRUE(error.starts_with(c.envelope_error)) << error;
    }
  }
}

TEST_F(BackendTest, DataEnvelope) {
  auto ok = Send("GET", "/data");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"data":{"note":"n","total":18446744073709551615}})");
  auto failed = Send("GET", "/data-error");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"error":"no figures"})");
}

TEST_F(BackendTest, HandlerPanicEndsWithoutAnAnswerAndLaterRequestsWork) {
  auto response = Send("GET", "/panic");
  // Dispatch returned instead of throwing, so the exception was caught inside it. The 200 below is
  // just the status of an unanswered response; written is what tells the two apart.
  EXPECT_FALSE(response.written);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(Send("GET", "/api/version").status, 200);
}

TEST_F(BackendTest, AbortPassesThroughToTheTransport) {
  // Unlike the runtime_error of /panic, this exception leaves Dispatch, so the caller of Dispatch
  // has to handle it.
  EXPECT_THROW(Send("GET", "/abort"), AbortHandler);
}

TEST(RecoverMiddleware, TurnsAPanicInto500) {
  Router router;
  router.Use(RecoverMiddleware());
  router.Add("GET", "/panic",
             [](Context&) -> errors::Status { throw std::logic_error("nil map"); });
  auto response = router.Dispatch({.method = "GET", .target = "/panic"});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"message":"Internal Server Error"})");
}

TEST(RequestErrorLogger, ReportsFailedAnswersOnly) {
  Router router;
  router.Use(RequestErrorLogger());
  router.Add("GET", "/ok", [](Context& ctx) -> errors::Status {
    ctx.NoContent(204);
    return {};
  });
  router.Add("GET", "/bad", [](Context&) -> errors::Status { return errors::Fail("x"); });
  std::stringstream printed;
  // std::cout now writes into the local stream. The old buffer must be put back before that stream
  // is destroyed, or std::cout would keep a dangling pointer.
  auto* old = std::cout.rdbuf(printed.rdbuf());
  auto ok = router.Dispatch({.method = "GET", .target = "/ok"});
  auto bad = router.Dispatch({.method = "GET", .target = "/bad?id=1"});
  auto missing = router.Dispatch({.method = "GET", .target = "/nope"});
  std::cout.rdbuf(old);
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(missing.status, 404);
  // /ok leaves no line, since 204 is no failure. The query stays in the uri, and /nope is reported
  // although no route matched it.
  EXPECT_EQ(printed.str(),
            "REQUEST ERROR: uri: /bad?id=1, status: 500\nREQUEST ERROR: uri: /nope, status: 404\n");
  auto crumbs = crash::CurrentBreadcrumbs();
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back().message, "request error: uri(/nope) status(404)");
  EXPECT_EQ(crumbs.back().level, "error");
}

TEST(RouteList, RunsRegistrationsInOrderWithTheRegistry) {
  Registry registry;
  std::vector<int> order;
  // Comparing addresses tells the caller's registry from a copy: the same object pushes 1, another
  // one -1.
  RegisterHandler([&](Registry& r) { order.push_back(&r == &registry ? 1 : -1); });
  RegisterHandler([&](Registry&) { order.push_back(2); });
  RunHandlers(registry);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace varnix::api
