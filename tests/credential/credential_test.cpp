// The credential routes against a real Secret Service: gnome-keyring on a private session bus.
#include "credential/credential.h"

#include <gtest/gtest.h>

#include "api/backend.h"
#include "support/api_steps.h"
#include "support/child.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

namespace varnix::credential {
namespace {

using namespace std::chrono_literals;

// A session bus of our own with an unlocked keyring on it, for the life of the test.
class PrivateKeyring {
 public:
  // Members are built before this body runs, so session_ already exists when the keyring daemon
  // starts. printf adds no newline, which makes the unlock password exactly "test".
  PrivateKeyring() {
    auto keyring = testing::RunToEnd(
        "/bin/sh", {"-c", "printf test | gnome-keyring-daemon --unlock --components=secrets"}, {},
        20s);
    // A shell pipeline ends with the status of its last command, so this is the daemon's status
    // and not printf's.
    if (keyring.status != 0) throw std::runtime_error("no keyring: " + keyring.err);
  }

 private:
  testing::PrivateSessionBus session_;  // the keyring daemon leaves with its bus
};

// Sends requests straight to the router, with no server or socket between. Both providers are
// registered before the backend is invoked.
struct CredentialApi {
  Registry registry;
  std::shared_ptr<api::Backend> backend;
  CredentialApi() {
    registry.Provide<CredentialStore>(&BuildCredentialStore);
    registry.Provide<api::Backend>(&api::BuildBackend);
    BuildCredentialRoute(registry);
    backend = *registry.Invoke<api::Backend>();
  }
  api::Response Send(std::string method, std::string target, std::string body = "") {
    return backend->router.Dispatch({.method = method, .target = target, .body = body});
  }
};

TEST(CredentialRoutes, StoreReadAndDeleteInTheSecretService) {
  // Declared before the api, so the bus is up before the store is built and goes only after it.
  PrivateKeyring keyring;
  CredentialApi api;
  // The steps share one store, so their order matters. A name with nothing stored reads as 200
  // with empty data, and deleting it still gives 204. The first value is pa ss'"word once its JSON
  // escape is undone. The second name keeps "other" through the first one's delete.
  const testing::ApiStep steps[] = {
      {"GET", "/api/credential/ann@example.com", "", 200, R"({"data":""})"},
      {"PUT", "/api/credential/ann@example.com", R"({"value":"pa ss'\"word"})", 204, ""},
      {"PUT", "/api/credential/852.61234567", R"({"value":"other"})", 204, ""},
      {"GET", "/api/credential/ann@example.com", "", 200, R"({"data":"pa ss'\"word"})"},
      {"PUT", "/api/credential/ann@example.com", R"({"value":"changed"})", 204, ""},
      {"GET", "/api/credential/ann@example.com", "", 200, R"({"data":"changed"})"},
      {"PUT", "/api/credential/ann@example.com", "not json", 400, R"({"error":"bad request"})"},
      {"DELETE", "/api/credential/ann@example.com", "", 204, ""},
      {"GET", "/api/credential/ann@example.com", "", 200, R"({"data":""})"},
      {"GET", "/api/credential/852.61234567", "", 200, R"({"data":"other"})"},
      {"DELETE", "/api/credential/never-stored", "", 204, ""},
  };
  testing::ExpectSteps(api.backend->router, steps);
}

TEST(CredentialRoutes, NoReachableStoreSaysSo) {
  testing::TempDir dir;
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  CredentialApi api;
  // The PUT body is valid JSON, so its 400 comes from the store and not from parsing. The first
  // element fixes the pair type for the other two.
  for (auto [method, body] : {std::pair{"GET", ""}, {"PUT", R"({"value":"x"})"}, {"DELETE", ""}}) {
    auto response = api.Send(method, "/api/credential/ann@example.com", body);
    EXPECT_EQ(response.status, 400) << method;
    EXPECT_EQ(response.body, R"({"error":"error.credential.unavailable"})") << method;
  }
}

TEST(CredentialStore, TheMacOSStoreSaysItIsUnavailableUntilTheKeychainArrives) {
  auto store = NewCredentialStore(Platform::kDarwin);
  auto read = store->Get("ann@example.com");
  // Stops here on success, since the next line reads the error.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), kUnavailable);
  EXPECT_FALSE(store->Set("ann@example.com", "x"));
  EXPECT_FALSE(store->Delete("ann@example.com"));
}

}  // namespace
}  // namespace varnix::credential
