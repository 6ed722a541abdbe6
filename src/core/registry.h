// The service registry: one process-wide container of long-lived objects. Singletons are keyed by
// type and built lazily by their provider on first request; a provider asks the registry for what
// it needs, so the build order follows first use. A failed build is not cached.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "errors/errors.h"

namespace varnix {

class Registry {
 public:
  template <class T>
  using Provider = std::function<errors::Result<std::shared_ptr<T>>(Registry&)>;

  // Registers the provider of T; a second provider for T replaces the first.
  template <class T>
  void Provide(Provider<T> provider) {
    auto& slot = SlotFor(typeid(T));
    std::lock_guard lock(slot.mutex);
    slot.build = [provider = std::move(provider)](Registry& registry) -> errors::Result<std::any> {
      auto built = provider(registry);
      if (!built) return std::unexpected(built.error());
      return std::any(std::shared_ptr<T>(std::move(*built)));
    };
  }

  // The instance of T, built by its provider on first use; every caller gets the same instance.
  template <class T>
  errors::Result<std::shared_ptr<T>> Invoke() {
    auto built = InvokeAny(typeid(T));
    if (!built) return std::unexpected(built.error());
    return std::any_cast<std::shared_ptr<T>>(*built);
  }

  // Named values, set during start-up.
  void SetValue(const std::string& name, std::any value);
  errors::Result<std::any> Value(const std::string& name) const;

 private:
  struct Slot {
    std::recursive_mutex mutex;  // serialises the build of one type
    std::function<errors::Result<std::any>(Registry&)> build;
    std::any instance;
  };
  Slot& SlotFor(std::type_index type);
  errors::Result<std::any> InvokeAny(std::type_index type);

  mutable std::mutex slots_mutex_;
  std::unordered_map<std::type_index, std::unique_ptr<Slot>> slots_;
  std::unordered_map<std::string, std::any> values_;
};

}  // namespace varnix
