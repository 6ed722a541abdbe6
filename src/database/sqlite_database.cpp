/*
 * Keeps the state store in one SQLite connection with three prepared statements, one each for
 * reading, upserting and deleting. Opening checks the file, creates the table and compiles the
 * statements; if that shows the file itself to be unusable, the file is removed and opened once
 * more, while other errors go back to the caller. Afterwards each operation takes the mutex, binds
 * its statement through `Bound` and steps it. Shutdown drops the statements, and their absence is
 * what later calls recognise as a closed store.
 */
#include "database/sqlite_database.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "os/paths.h"

namespace varnix::database {
namespace {

// How long SQLite keeps retrying a lock held by another connection before it reports busy.
constexpr int kBusyTimeoutMs = 5000;

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// An error from SQLite, and whether it says the file itself is unusable.
struct SqliteError {
  errors::Error error;
  bool unusable_file;
};

// The low byte of an extended code is its primary code: 779 & 0xff = 11, which is SQLITE_CORRUPT.
// SQLITE_ERROR counts as unusable because a statement that does not fit the table's layout fails
// with it; busy, I/O and permission errors do not count, so they never cost the user the stored
// data.
SqliteError ErrorOf(sqlite3* db, int code, std::string_view what) {
  int primary = code & 0xff;
  bool unusable = primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_ERROR;
  std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return {errors::Error(std::string(what) + ": " + reason), unusable};
}

class SqliteDatabase final : public Database {
 public:
  static std::expected<std::shared_ptr<SqliteDatabase>, SqliteError> Open(const std::string& path) {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it must still be closed.
    // Giving it to the store first lets the destructor do so on each early return, after `ErrorOf`
    // has read the message from it.
    auto store = std::shared_ptr<SqliteDatabase>(new SqliteDatabase(raw));
    if (rc != SQLITE_OK) return std::unexpected(ErrorOf(raw, rc, "open " + path));
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (auto checked = store->Check(); !checked) return std::unexpected(checked.error());
    return store;
  }

  // Runs before the statement members are finalized. `sqlite3_close_v2` allows that: the
  // connection lives on until its last statement is gone. After `Shutdown` the handle is null and
  // closing it does nothing.
  ~SqliteDatabase() override { sqlite3_close_v2(db_); }

  Bytes Read(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto* stmt = Bound(read_.get(), key);
    Bytes value;
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      // The pointer belongs to the statement and lasts only until its next step or reset, so the
      // bytes are copied while the lock is held. SQLite gives a null pointer for a zero-length
      // blob, which leaves `value` empty.
      const void* data = sqlite3_column_blob(stmt, 0);
      int size = sqlite3_column_bytes(stmt, 0);
      if (data != nullptr) value.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    return value;
  }

  errors::Status Write(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex_);
    auto* stmt = Bound(upsert_.get(), key);
    if (stmt == nullptr) return errors::Fail("write: database is closed");
    // A zero-length blob needs a non-null pointer, or SQLite stores NULL.
    sqlite3_bind_blob(stmt, 2, value.empty() ? "" : value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return Done(stmt, "write");
  }

  // Asks for a row and ignores its value, so a key stored with an empty value counts as present,
  // although `Read` returns the same for it as for an absent key.
  bool HasKey(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto* stmt = Bound(read_.get(), key);
    return stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW;
  }

  errors::Status DeleteKey(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto* stmt = Bound(delete_.get(), key);
    if (stmt == nullptr) return errors::Fail("delete: database is closed");
    return Done(stmt, "delete");
  }

  // Finalizes the statements before closing, so the connection is released here and not kept for
  // them. From then on `Bound` returns null: reads come back empty, `HasKey` is false, and writes
  // and deletes fail. A second call succeeds.
  errors::Status Shutdown() override {
    std::lock_guard lock(mutex_);
    read_.reset();
    upsert_.reset();
    delete_.reset();
    int rc = sqlite3_close_v2(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return errors::Fail(std::string("close: ") + sqlite3_errstr(rc));
    return {};
  }

 private:
  explicit SqliteDatabase(sqlite3* db)
      : db_(db),
        read_(nullptr, &sqlite3_finalize),
        upsert_(nullptr, &sqlite3_finalize),
        delete_(nullptr, &sqlite3_finalize) {}

  // The file is a sound SQLite database with our table in our layout, and every statement
  // compiles against it.
  std::expected<void, SqliteError> Check() {
    std::string verdict;
    int rc = sqlite3_exec(
        db_, "PRAGMA quick_check",
        [](void* out, int, char** values, char**) {
          // quick_check gives the single row "ok" for a sound file and one row per problem
          // otherwise; only the first is kept for the message.
          if (values[0] != nullptr && static_cast<std::string*>(out)->empty()) {
            *static_cast<std::string*>(out) = values[0];
          }
          // A non-zero return would abort the query and turn the result into an error.
          return 0;
        },
        &verdict, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(ErrorOf(db_, rc, "check"));
    if (verdict != "ok")
      return std::unexpected(SqliteError{errors::Error("check: " + verdict), true});
    rc = sqlite3_exec(db_,
                      "CREATE TABLE IF NOT EXISTS key_values (key text PRIMARY KEY, value blob)",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(ErrorOf(db_, rc, "migrate"));
    // CREATE TABLE IF NOT EXISTS accepts a table of that name in any layout, so compiling is the
    // real layout test: a missing column, or a `key` without a unique constraint for ON CONFLICT,
    // fails here with SQLITE_ERROR.
    for (auto [statement, sql] : {
             std::pair{&read_, "SELECT value FROM key_values WHERE key = ?1 ORDER BY key LIMIT 1"},
             std::pair{&upsert_,
                       "INSERT INTO key_values (key, value) VALUES (?1, ?2) "
                       "ON CONFLICT (key) DO UPDATE SET value = excluded.value"},
             std::pair{&delete_, "DELETE FROM key_values WHERE key = ?1"},
         }) {
      sqlite3_stmt* stmt = nullptr;
      rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (rc != SQLITE_OK) return std::unexpected(ErrorOf(db_, rc, "migrate"));
      statement->reset(stmt);
    }
    return {};
  }

  // The statement, reset and bound to the key; null once the store is shut down.
  sqlite3_stmt* Bound(sqlite3_stmt* stmt, std::string_view key) {
    if (stmt == nullptr) return nullptr;
    // A statement that was stepped refuses new bindings until it is reset, and bindings survive a
    // reset, so both calls are needed to drop the last caller's key and value.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    return stmt;
  }

  // Steps a statement that yields no rows; the caller holds the mutex. The reset ends the
  // statement at once, so it keeps no lock on the file until the next call.
  errors::Status Done(sqlite3_stmt* stmt, std::string_view what) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return {};
    return std::unexpected(ErrorOf(db_, rc, what).error);
  }

  sqlite3* db_;
  std::mutex mutex_;  // a prepared statement serves one caller at a time
  Statement read_;
  Statement upsert_;
  Statement delete_;
};

// Removes the database and the journal files SQLite may have left beside it.
void RemoveDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    auto file = path + suffix;
    // A missing file is the usual case here. Other failures are only logged, and the second open
    // decides whether the store can be used.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      spdlog::error("remove databse error: {}", errors::FromErrno("remove", file, errno));
    }
  }
}

errors::Result<std::shared_ptr<Database>> OpenOrRebuild(const std::string& path) {
  auto opened = SqliteDatabase::Open(path);
  if (opened) return *opened;
  if (!opened.error().unusable_file) return std::unexpected(errors::Trace(opened.error().error));
  spdlog::error("state store {} is unusable and is rebuilt empty: {}", path, opened.error().error);
  opened = {};  // close it before deleting the file
  RemoveDatabaseFiles(path);
  auto rebuilt = SqliteDatabase::Open(path);
  if (rebuilt) return *rebuilt;
  spdlog::error("{}", rebuilt.error().error);
  return std::unexpected(errors::Trace(rebuilt.error().error));
}

}  // namespace

errors::Result<std::shared_ptr<Database>> OpenSqliteDatabase(const std::string& path) {
  // Exceptions from opening or rebuilding become an error result, so callers have one way to
  // handle failure.
  try {
    return OpenOrRebuild(path);
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
    return std::unexpected(errors::Trace(errors::Error(e.what())));
  }
}

errors::Result<std::shared_ptr<Database>> BuildSqliteDatabase(Registry&) {
  auto dir = os::GetDataPath();
  if (!dir) return std::unexpected(errors::Trace(dir.error()));
  return OpenSqliteDatabase((std::filesystem::path(*dir) / kDatabaseFile).string());
}

}  // namespace varnix::database
