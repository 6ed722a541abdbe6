// The SQLite implementation of Database: one file with the one table "key_values".
#pragma once

#include <memory>
#include <string>

#include "database/database.h"

namespace varnix::database {

inline constexpr const char* kDatabaseFile = "state.db";

// Opens the store at `path`, creating the table when missing. A file that is not a usable store
// (not SQLite, damaged, or a different table layout) is deleted and rebuilt empty, once; a store
// that is merely busy or unreachable is never deleted.
errors::Result<std::shared_ptr<Database>> OpenSqliteDatabase(const std::string& path);

}  // namespace varnix::database
