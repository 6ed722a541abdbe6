#include "core/registry.h"

#include <unordered_set>

namespace varnix {
namespace {

// Types being built on this thread: asking for one of them again is a dependency cycle.
thread_local std::unordered_set<std::type_index> building;

}  // namespace

Registry::Slot& Registry::SlotFor(std::type_index type) {
  std::lock_guard lock(slots_mutex_);
  auto& slot = slots_[type];
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

errors::Result<std::any> Registry::InvokeAny(std::type_index type) {
  auto& slot = SlotFor(type);
  std::lock_guard lock(slot.mutex);
  if (slot.instance.has_value()) return slot.instance;
  if (!slot.build) return errors::Fail(std::string("no provider for type ") + type.name());
  if (!building.insert(type).second) {
    return errors::Fail(std::string("dependency cycle while building ") + type.name());
  }
  auto built = slot.build(*this);
  building.erase(type);
  if (!built) return std::unexpected(built.error());
  slot.instance = std::move(*built);
  return slot.instance;
}

void Registry::SetValue(const std::string& name, std::any value) {
  std::lock_guard lock(slots_mutex_);
  values_[name] = std::move(value);
}

errors::Result<std::any> Registry::Value(const std::string& name) const {
  std::lock_guard lock(slots_mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return errors::Fail("no value named " + errors::Quote(name));
  return it->second;
}

}  // namespace varnix
