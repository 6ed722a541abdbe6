/*
 * Encodes booleans and 64-bit numbers as raw bytes for the key-value store, decodes them again,
 * and builds `AppData` over the registry's `Database`.
 */
#include "database/database.h"

namespace varnix::database {

bool AppData::GetBoolean(std::string_view key) {
  auto value = Read(key);
  return !value.empty() && value[0] == 1;
}

errors::Status AppData::SetBoolean(std::string_view key, bool value) {
  return errors::Trace(Write(key, std::string(1, value ? '\1' : '\0')));
}

std::uint64_t AppData::ValueUint64(std::string_view key) {
  auto value = Read(key);
  if (value.size() < 8) return 0;
  std::uint64_t number = 0;
  // Goes from the last byte to the first: 2c 01 and six zeros give 1, then 1 * 256 + 44 = 300.
  // Without the unsigned cast, bytes from 0x80 up could sign-extend over the higher bits.
  for (int i = 7; i >= 0; --i)
    number = (number << 8) | static_cast<unsigned char>(value[static_cast<size_t>(i)]);
  return number;
}

errors::Status AppData::WriteUint64(std::string_view key, std::uint64_t value) {
  std::string bytes(8, '\0');
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return Write(key, bytes);
}

errors::Result<std::shared_ptr<AppData>> BuildAppData(Registry& registry) {
  auto db = registry.Invoke<Database>();
  if (!db) return std::unexpected(db.error());
  return std::make_shared<AppData>(*db);
}

}  // namespace varnix::database
