#include "core/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace varnix {
namespace {

struct Store {
  int id;
};
struct Manager {
  std::shared_ptr<Store> store;
};
struct Loop {};

TEST(Registry, BuildsOnFirstUseOnceAndInDependencyOrder) {
  Registry registry;
  std::vector<std::string> built;
  registry.Provide<Manager>([&](Registry& r) -> errors::Result<std::shared_ptr<Manager>> {
    auto store = r.Invoke<Store>();
    if (!store) return std::unexpected(store.error());
    built.push_back("manager");
    return std::make_shared<Manager>(Manager{*store});
  });
  registry.Provide<Store>([&](Registry&) -> errors::Result<std::shared_ptr<Store>> {
    built.push_back("store");
    return std::make_shared<Store>(Store{7});
  });
  EXPECT_TRUE(built.empty());
  auto manager = registry.Invoke<Manager>();
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->store->id, 7);
  EXPECT_EQ(*registry.Invoke<Manager>(), *manager);
  EXPECT_EQ(*registry.Invoke<Store>(), (*manager)->store);
  EXPECT_EQ(built, (std::vector<std::string>{"store", "manager"}));
}

TEST(Registry, ConcurrentCallersGetOneInstance) {
  Registry registry;
  std::atomic<int> builds = 0;
  registry.Provide<Store>([&](Registry&) -> errors::Result<std::shared_ptr<Store>> {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<Store>(Store{1});
  });
  std::vector<std::shared_ptr<Store>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = *registry.Invoke<Store>(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds, 1);
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
}

TEST(Registry, FailuresAreNotCached) {
  Registry registry;
  int attempts = 0;
  registry.Provide<Store>([&](Registry&) -> errors::Result<std::shared_ptr<Store>> {
    if (++attempts == 1) return errors::Fail("database is locked");
    return std::make_shared<Store>(Store{2});
  });
  auto first = registry.Invoke<Store>();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "database is locked");
  auto second = registry.Invoke<Store>();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->id, 2);
}

TEST(Registry, MissingProviderAndCyclesAreErrors) {
  Registry registry;
  EXPECT_FALSE(registry.Invoke<Store>());
  registry.Provide<Loop>([](Registry& r) -> errors::Result<std::shared_ptr<Loop>> {
    auto again = r.Invoke<Loop>();
    if (!again) return std::unexpected(again.error());
    return *again;
  });
  auto loop = registry.Invoke<Loop>();
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Text().find("dependency cycle"), std::string::npos);
}

TEST(Registry, NamedValues) {
  Registry registry;
  registry.SetValue("varnix.app.assets", std::string("tree"));
  auto value = registry.Value("varnix.app.assets");
  ASSERT_TRUE(value);
  EXPECT_EQ(std::any_cast<std::string>(*value), "tree");
  EXPECT_FALSE(registry.Value("other"));
}

}  // namespace
}  // namespace varnix
