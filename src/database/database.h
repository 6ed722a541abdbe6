// The key-value state store: the `Database` interface, typed settings over it (`AppData`) and the
// "/api/state" and "/api/setUser" routes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/registry.h"
#include "errors/errors.h"

namespace varnix::database {

using Bytes = std::string;  // values are opaque byte sequences

class Database {
 public:
  virtual ~Database() = default;
  // The stored bytes; empty when the key is absent or the lookup fails.
  virtual Bytes Read(std::string_view key) = 0;
  // After success the key holds exactly `value`; readers never see the key missing meanwhile.
  virtual errors::Status Write(std::string_view key, std::string_view value) = 0;
  virtual bool HasKey(std::string_view key) = 0;
  // Deleting a missing key is no error.
  virtual errors::Status DeleteKey(std::string_view key) = 0;
  virtual errors::Status Shutdown() = 0;
};

inline constexpr const char* kGlobalModeKey = "clash.mode.global";
inline constexpr const char* kAutorunKey = "app.autorun";
inline constexpr const char* kAutoConnectKey = "app.auto-connect";
inline constexpr const char* kLatestConfigKey = "__metadata.latest.config";
inline constexpr const char* kCachedUserKey = "__user.cached";

// Typed settings over a Database.
class AppData {
 public:
  explicit AppData(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  Bytes Read(std::string_view key) { return db_->Read(key); }
  errors::Status Write(std::string_view key, std::string_view value) {
    return db_->Write(key, value);
  }
  bool HasKey(std::string_view key) { return db_->HasKey(key); }
  errors::Status DeleteKey(std::string_view key) { return db_->DeleteKey(key); }
  errors::Status Shutdown() { return db_->Shutdown(); }

  // One byte, 1 or 0; true only when the first byte is 1.
  bool GetBoolean(std::string_view key);
  errors::Status SetBoolean(std::string_view key, bool value);
  bool GetGlobalMode() { return GetBoolean(kGlobalModeKey); }
  errors::Status SetGlobalMode(bool on) { return SetBoolean(kGlobalModeKey, on); }
  bool GetAutorun() { return GetBoolean(kAutorunKey); }
  errors::Status SetAutorun(bool on) { return SetBoolean(kAutorunKey, on); }
  bool GetAutoConnect() { return GetBoolean(kAutoConnectKey); }
  errors::Status SetAutoConnect(bool on) { return SetBoolean(kAutoConnectKey, on); }

  // Eight bytes, little-endian. A value shorter than 8 bytes reads as 0.
  std::uint64_t ValueUint64(std::string_view key);
  errors::Status WriteUint64(std::string_view key, std::uint64_t value);

 private:
  std::shared_ptr<Database> db_;
};

// Providers and the route registration.
errors::Result<std::shared_ptr<Database>> BuildSqliteDatabase(Registry& registry);
errors::Result<std::shared_ptr<AppData>> BuildAppData(Registry& registry);
void BuildDatabaseRoute(Registry& registry);

}  // namespace varnix::database
