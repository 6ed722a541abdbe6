/*
 * Sends requests straight to the backend's router, without a socket, and checks that values
 * written through the state routes can be read back from a SQLite store. StateApi wires the store,
 * AppData and the Backend into one registry, and the tests use AppData from it to prepare or
 * confirm what is stored. The setUser tests follow the user's address from the request to crash
 * reporting and to the cache read at the next start. The last test has threads write and read the
 * store at the same time.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/backend.h"
#include "app/startup.h"
#include "crash/safe.h"
#include "database/database.h"
#include "database/sqlite_database.h"
#include "support/api_steps.h"
#include "support/temp_dir.h"

namespace varnix::database {
namespace {

using testing::TempDir;

// A registry with a store in a temporary folder and the state routes on a Backend.
struct StateApi {
  // Declared before the registry and so removed after it, when the store in this folder is no
  // longer needed.
  TempDir dir;
  Registry registry;
  std::shared_ptr<api::Backend> backend;

  StateApi() {
    auto path = (dir / "state.db").string();
    // The path is captured by value because the provider is kept in the registry beyond the life
    // of this local variable.
    registry.Provide<Database>([path](Registry&) { return OpenSqliteDatabase(path); });
    registry.Provide<AppData>(&BuildAppData);
    registry.Provide<api::Backend>(&api::BuildBackend);
    BuildDatabaseRoute(registry);
    backend = *registry.Invoke<api::Backend>();
  }
  api::Response Send(std::string method, std::string target, std::string body = "") {
    return backend->router.Dispatch({.method = method, .target = target, .body = body});
  }
  std::shared_ptr<AppData> Data() { return *registry.Invoke<AppData>(); }
};

TEST(StateRoutes, Table) {
  StateApi api;
  // The steps run in order on one store, so later rows depend on earlier ones. The read that still
  // gives "y" after the refused writes shows that a bad body changes nothing. Extra members in a
  // body are ignored, but a value that is not a string is refused.
  const testing::ApiStep steps[] = {
      {"GET", "/api/state/app.state.user", "", 200, R"({"data":""})"},
      {"PUT", "/api/state/app.state.user", R"({"value":"x"})", 204, ""},
      {"GET", "/api/state/app.state.user", "", 200, R"({"data":"x"})"},
      {"PUT", "/api/state/app.state.user", R"({"value":"y","extra":1})", 204, ""},
      {"GET", "/api/state/app.state.user", "", 200, R"({"data":"y"})"},
      {"PUT", "/api/state/empty", R"({"value":""})", 204, ""},
      {"GET", "/api/state/empty", "", 200, R"({"data":""})"},
      {"PUT", "/api/state/k", "not json", 400, R"({"error":"bad request"})"},
      {"PUT", "/api/state/k", "", 400, R"({"error":"bad request"})"},
      {"PUT", "/api/state/k", R"({"value":5})", 400, R"({"error":"bad request"})"},
      {"PUT", "/api/state/app.state.user", R"("x")", 400, R"({"error":"bad request"})"},
      {"PUT", "/api/state/app.state.user", "[1]", 400, R"({"error":"bad request"})"},
      {"PUT", "/api/state/app.state.user", "true", 400, R"({"error":"bad request"})"},
      {"GET", "/api/state/app.state.user", "", 200, R"({"data":"y"})"},
      {"GET", "/api/state/k", "", 200, R"({"data":""})"},
      {"PUT", "/api/state/profiles.data.7", R"({"value":"{\"t\":1}"})", 204, ""},
      {"GET", "/api/state/profiles.data.7", "", 200, R"({"data":"{\"t\":1}"})"},
      {"DELETE", "/api/state/profiles.data.7", "", 204, ""},
      {"GET", "/api/state/profiles.data.7", "", 200, R"({"data":""})"},
      {"DELETE", "/api/state/never", "", 204, ""},
      {"GET", "/api/state/", "", 404, R"({"message":"Not Found"})"},
      {"POST", "/api/state/k", "", 405, R"({"message":"Method Not Allowed"})"},
  };
  testing::ExpectSteps(api.backend->router, steps);
  // Over HTTP an empty value and a missing key both answer {"data":""}, so the difference has to
  // be checked in the store itself.
  EXPECT_TRUE(api.Data()->HasKey("empty"));
}

TEST(StateRoutes, StoredBytesThatAreNotUtf8StillAnswer) {
  StateApi api;
  // Written through AppData because a JSON request could not carry this byte: 0xFF does not occur
  // in UTF-8.
  ASSERT_TRUE(api.Data()->Write("raw", "ok\xff"));
  auto response = api.Send("GET", "/api/state/raw");
  EXPECT_EQ(response.status, 200);
  // The byte is replaced by U+FFFD, which is EF BF BD in UTF-8, so the answer stays valid JSON;
  // "ok" before it is kept.
  EXPECT_EQ(response.body, "{\"data\":\"ok\xEF\xBF\xBD\"}");
}

TEST(SetUser, CachesTheUserForTheNextStart) {
  StateApi api;
  auto response = api.Send("POST", "/api/setUser", R"({"user":"ann@example.com"})");
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(crash::CurrentUserEmail(), "ann@example.com");
  EXPECT_EQ(api.Data()->Read(kCachedUserKey), "ann@example.com");

  // Clears the current user, so the address found afterwards can have come only from the store, as
  // it would after a restart.
  crash::SetUserEmail("");
  app::LoadSentryFromCache(api.registry);
  EXPECT_EQ(crash::CurrentUserEmail(), "ann@example.com");

  // A malformed body is a 500 with a general message here, unlike the 400 of the state routes.
  EXPECT_EQ(api.Send("POST", "/api/setUser", "{bad").status, 500);
  EXPECT_EQ(api.Send("POST", "/api/setUser", "{bad").body,
            R"({"message":"Internal Server Error"})");
}

TEST(SetUser, AnEmptyCacheLeavesTheUserUnset) {
  StateApi api;
  // The user is state of the whole process, so one left by an earlier test has to be cleared
  // before the empty cache is tried.
  crash::SetUserEmail("");
  app::LoadSentryFromCache(api.registry);
  EXPECT_EQ(crash::CurrentUserEmail(), "");
}

TEST(StateRoutes, ConcurrentWritersAndReaders) {
  StateApi api;
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> failures = 0;
  // The shared key has a value before the threads start, so no read can find it missing.
  ASSERT_EQ(api.Send("PUT", "/api/state/shared", R"({"value":"start"})").status, 204);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Nobody else writes this key, so each read must return exactly what this thread wrote just
      // before. On the shared key another thread may have written in between, so there it is
      // enough that the value is not empty.
      auto own = "/api/state/own" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        auto value = nlohmann::json{{"value", std::to_string(i)}}.dump();
        if (api.Send("PUT", own, value).status != 204) ++failures;
        if (api.Send("GET", own).body != nlohmann::json{{"data", std::to_string(i)}}.dump())
          ++failures;
        if (api.Send("PUT", "/api/state/shared", value).status != 204) ++failures;
        auto shared = nlohmann::json::parse(api.Send("GET", "/api/state/shared").body)["data"];
        if (shared.get<std::string>().empty()) ++failures;  // a written key never reads empty
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // The rounds run from 0 to 199, so the last value of a thread's own key is "199".
  EXPECT_EQ(api.Data()->Read("own3"), std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace varnix::database
