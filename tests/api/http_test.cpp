// The HTTP server and the HTTP clients against each other, over real sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/http_server.h"
#include "http/client.h"
#include "support/temp_dir.h"

namespace varnix {
namespace {

using namespace std::chrono_literals;

// Echoes what arrived: method, path, headers of interest, body and the peer's pid.
api::Response Echo(api::Request request) {
  // Thrown before anything is built, so the server has no response to send for this path.
  if (request.Path() == "/abort") throw api::AbortHandler{};
  // A request without peer data reports -1, which no real process id can equal; TCP requests take
  // this branch in the tests below.
  nlohmann::json seen = {
      {"method", request.method},
      {"target", request.target},
      {"body", request.body},
      {"user_agent", api::FindHeader(request.headers, "user-agent").value_or("")},
      {"peer_pid", request.peer ? request.peer->pid : -1}};
  return {.status = 201, .headers = {{"X-Echo", "1"}}, .body = seen.dump(), .written = true};
}

// Runs a server on a thread of its own for the length of a scope. The thread's lambda holds
// `this`, so the object must stay at one address; the thread starts in the constructor body, after
// the server member is set.
struct Serving {
  std::unique_ptr<api::HttpServer> server;
  std::thread thread;
  explicit Serving(std::unique_ptr<api::HttpServer> s) : server(std::move(s)) {
    thread = std::thread([this] { server->Serve(); });
  }
  ~Serving() {
    // Stop has to come before join: Serve runs until it is told to end, so joining first would
    // wait forever. Without the join, destroying a running std::thread would terminate the
    // program.
    server->Stop();
    thread.join();
  }
};

TEST(HttpServer, RestClientOverTcp) {
  // Port 0 lets the system choose a free port, so tests can run side by side; Port() then gives
  // the number for the URL.
  auto server = api::HttpServer::ListenTcp("127.0.0.1", 0, Echo);
  ASSERT_TRUE(server) << server.error().Text();
  Serving serving(std::move(*server));
  auto url = "http://127.0.0.1:" + std::to_string(serving.server->Port());
  auto client = http::BuildRestClient();
  for (int i = 0; i < 3; ++i) {  // the connection is reused
    auto response =
        client->Do({.method = "PUT", .url = url + "/api/state/k?x=1", .body = "{\"value\":1}"});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 201);
    auto seen = nlohmann::json::parse(response->body);
    EXPECT_EQ(seen["method"], "PUT");
    EXPECT_EQ(seen["target"], "/api/state/k?x=1");
    EXPECT_EQ(seen["body"], "{\"value\":1}");
    EXPECT_EQ(seen["user_agent"], http::CurrentUserAgent());
    EXPECT_EQ(seen["peer_pid"], -1);
  }
}

TEST(HttpServer, UnixSocketCarriesThePeer) {
  testing::TempDir dir;
  auto path = (dir / "service.sock").string();
  // An ordinary file already sits at the path. Binding a Unix socket to an existing path fails, so
  // listening succeeds only if the leftover is cleared first.
  testing::WriteFile(path, "stale");
  auto server = api::HttpServer::ListenUnix(path, Echo);
  ASSERT_TRUE(server) << server.error().Text();
  Serving serving(std::move(*server));
  // The socket path decides where the connection goes; the host in the URL below does not.
  http::Client client({.unix_socket = path});
  auto response = client.Do({.url = "http://localhost/clash/"});
  ASSERT_TRUE(response) << response.error().Text();
  // Server and client live in the same process, so the peer's pid is this test's own.
  EXPECT_EQ(nlohmann::json::parse(response->body)["peer_pid"], ::getpid());
}

TEST(HttpServer, AbortEndsTheConnectionWithoutAnAnswer) {
  auto server = api::HttpServer::ListenTcp("127.0.0.1", 0, Echo);
  ASSERT_TRUE(server);
  Serving serving(std::move(*server));
  auto response = http::BuildRestClient()->Do(
      {.url = "http://127.0.0.1:" + std::to_string(serving.server->Port()) + "/abort"});
  ASSERT_FALSE(response);
}

TEST(HttpServer, StopEndsIdleConnections) {
  auto server = api::HttpServer::ListenTcp("127.0.0.1", 0, Echo);
  ASSERT_TRUE(server);
  // Held by pointer so that the server can be stopped in the middle of the test, while the client
  // is still alive.
  auto serving = std::make_unique<Serving>(std::move(*server));
  auto client = http::BuildRestClient();
  ASSERT_TRUE(
      client->Do({.url = "http://127.0.0.1:" + std::to_string(serving->server->Port()) + "/"}));
  // The client keeps its connection open; stopping must not wait for it to go away.
  serving.reset();
  // Getting here is the check: if stopping waited for the idle connection, the reset above would
  // hang.
  SUCCEED();
}

TEST(HttpServer, TheRequestThatStopsTheServerStillGetsItsAnswer) {
  // Declared before the server, so it outlives the handler that refers to it. A promise can be set
  // only once, so this handler can serve just one request.
  std::promise<void> stop_asked;
  // The handler asks to stop, as a "quit" item does, and answers while the stop is under way.
  auto server = api::HttpServer::ListenTcp("127.0.0.1", 0, [&](api::Request) {
    stop_asked.set_value();
    // Keeps the request open while the main thread, woken by the promise, calls Stop; the answer
    // is thus made after stopping has begun.
    std::this_thread::sleep_for(200ms);
    return api::Response{.status = 204, .written = true};
  });
  ASSERT_TRUE(server);
  Serving serving(std::move(*server));
  auto url = "http://127.0.0.1:" + std::to_string(serving.server->Port()) + "/quit";
  // The request needs a thread of its own, since the test thread must be free to call Stop before
  // the answer arrives.
  auto answer =
      std::async(std::launch::async, [&] { return http::BuildRestClient()->Do({.url = url}); });
  stop_asked.get_future().wait();
  // Serving's destructor calls Stop again at the end of the test, so a second call must do no
  // harm.
  serving.server->Stop();
  auto response = answer.get();
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 204);
}

TEST(HttpServer, BadAddressIsAnError) {
  EXPECT_FALSE(api::HttpServer::ListenTcp("not-an-ip", 0, Echo));
}

TEST(BrowserClient, IgnoresProxiesFromTheEnvironment) {
  auto server = api::HttpServer::ListenTcp("127.0.0.1", 0, Echo);
  ASSERT_TRUE(server);
  Serving serving(std::move(*server));
  // Set before the client is built, so the proxy would be seen whether it is read at construction
  // or at the request. Using it would make the request fail, as the address refuses connections.
  testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");  // nothing listens there
  auto client = http::BuildBrowserClient();
  auto response =
      client->Do({.url = "http://127.0.0.1:" + std::to_string(serving.server->Port()) + "/x"});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_TRUE(nlohmann::json::parse(response->body)["user_agent"].get<std::string>().starts_with(
      "Mozilla/5.0"));
  EXPECT_GT(response->timings.total, 0.0);
}

}  // namespace
}  // namespace varnix
