/*
 * Exercises the SQLite key-value store, and the typed values AppData keeps in it, on real files in
 * temporary folders. A damaged file or one with another layout is replaced by an empty store,
 * while a locked or unreachable one gives an error. Sql and RowCount open the same file with a
 * connection of their own, to spoil it or to look inside. The AppData tests fix the exact bytes
 * behind booleans and numbers, and what a failed write reports.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "database/database.h"
#include "database/sqlite_database.h"
#include "support/temp_dir.h"

namespace varnix::database {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs SQL on a database file the way another program would.
void Sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // The ASSERT macros return from the enclosing function, so this one must return void. A failure
  // ends Sql but not the test that called it.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

int RowCount(const std::filesystem::path& path, const std::string& key) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  // A count gives one row even when nothing matches, so a single step is enough. The key is bound
  // up to its first zero byte.
  sqlite3_prepare_v2(db, "SELECT count(*) FROM key_values WHERE key = ?", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(stmt);
  int count = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

TEST(Store, ReadWriteDeleteAndHasKey) {
  TempDir dir;
  auto path = dir / "state.db";
  auto db = OpenSqliteDatabase(path.string());
  ASSERT_TRUE(db) << db.error().Text();
  auto& store = **db;
  EXPECT_EQ(store.Read("missing"), "");
  EXPECT_FALSE(store.HasKey("missing"));
  ASSERT_TRUE(store.Write("k", "x"));
  ASSERT_TRUE(store.Write("k", "y"));
  EXPECT_EQ(store.Read("k"), "y");
  // The second write replaced the value in place. Read alone could not show a second row left
  // behind for the same key.
  EXPECT_EQ(RowCount(path, "k"), 1);
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  std::string binary("\0\1\xff", 3);
  ASSERT_TRUE(store.Write("bin", binary));
  EXPECT_EQ(store.Read("bin"), binary);
  ASSERT_TRUE(store.Write("empty", ""));
  EXPECT_EQ(store.Read("empty"), "");
  EXPECT_TRUE(store.HasKey("empty"));
  ASSERT_TRUE(store.DeleteKey("k"));
  EXPECT_FALSE(store.HasKey("k"));
  // Deleting a key that was not there is a success.
  EXPECT_TRUE(store.DeleteKey("never-written"));
}

TEST(Store, ValuesSurviveReopening) {
  TempDir dir;
  auto path = (dir / "state.db").string();
  // The temporary store is gone at the end of the statement, so the next line opens the file anew
  // instead of sharing a connection.
  ASSERT_TRUE((*OpenSqliteDatabase(path))->Write("app.autorun", "\1"));
  EXPECT_EQ((*OpenSqliteDatabase(path))->Read("app.autorun"), "\1");
}

TEST(Store, UnusableFilesAreReplacedByAnEmptyStore) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
  } cases[] = {
      {"text file", [](auto& p) { WriteFile(p, "this is not a database\n"); }},
      {"truncated",
       [](auto& p) {
         // The large blob makes the file far longer than 1000 bytes, so the cut leaves the file's
         // header but loses most of its content.
         Sql(p,
             "CREATE TABLE key_values (key text PRIMARY KEY, value blob);"
             "INSERT INTO key_values VALUES ('a', randomblob(100000));");
         std::filesystem::resize_file(p, 1000);
       }},
      {"other layout",
       [](auto& p) {
         // The table has the expected name but other columns, so its existence alone proves
         // nothing. The next case has the right columns but no unique key, so nothing in it would
         // hold a key to one row.
         Sql(p,
             "CREATE TABLE key_values (k text, v blob); INSERT INTO key_values VALUES ('a', 'b');");
       }},
      {"key not unique",
       [](auto& p) { Sql(p, "CREATE TABLE key_values (key text, value blob);"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "state.db";
    c.spoil(path);
    // SQLite looks for a rollback journal under this name beside the database, so one left from
    // the old file must not disturb the new store.
    WriteFile(dir / "state.db-journal", "stale journal of the damaged file");
    auto db = OpenSqliteDatabase(path.string());
    ASSERT_TRUE(db) << c.name << ": " << db.error().Text();
    // Two of the spoiled files held a row for 'a', so an empty answer shows that the old content
    // was not carried over.
    EXPECT_EQ((*db)->Read("a"), "") << c.name;
    ASSERT_TRUE((*db)->Write("a", "fresh")) << c.name;
    EXPECT_EQ((*db)->Read("a"), "fresh") << c.name;
  }
}

TEST(Store, ABusyStoreIsNeverDeleted) {
  TempDir dir;
  auto path = dir / "state.db";
  ASSERT_TRUE((*OpenSqliteDatabase(path.string()))->Write("keep", "me"));
  // Another process holds an exclusive lock for longer than the busy timeout.
  sqlite3* other = nullptr;
  sqlite3_open(path.c_str(), &other);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto blocked = OpenSqliteDatabase(path.string());
  // A lock is no sign of damage: opening fails here instead of replacing the file, and the value
  // is still there at the end.
  EXPECT_FALSE(blocked);
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  // In exclusive locking mode the lock outlives the COMMIT, so closing the connection is what
  // frees the file.
  sqlite3_close(other);
  EXPECT_EQ((*OpenSqliteDatabase(path.string()))->Read("keep"), "me");
}

TEST(Store, UnreachableFolderIsAnError) {
  auto db = OpenSqliteDatabase("/nonexistent-folder/state.db");
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().StackTrace(), nullptr);
}

TEST(AppData, BooleansAndNumbers) {
  TempDir dir;
  auto data = AppData(*OpenSqliteDatabase((dir / "state.db").string()));
  // The first byte alone decides, and it has to be 1: "\1\0" is true, while "\0\1", "\2" and the
  // character "1", which is byte 0x31, are false. Values with a zero byte are built with a length,
  // or they would be cut short.
  std::pair<std::string, bool> booleans[] = {
      {"", false},
      {std::string("\1", 1), true},
      {std::string("\1\0", 2), true},
      {std::string("\0", 1), false},
      {std::string("\0\1", 2), false},
      {"\2", false},
      {"1", false},
  };
  for (const auto& [bytes, want] : booleans) {
    ASSERT_TRUE(data.Write("b", bytes));
    EXPECT_EQ(data.GetBoolean("b"), want) << ::testing::PrintToString(bytes);
  }
  EXPECT_FALSE(data.GetBoolean("absent"));
  ASSERT_TRUE(data.SetAutorun(true));
  EXPECT_EQ(data.Read("app.autorun"), std::string("\1", 1));
  ASSERT_TRUE(data.SetGlobalMode(false));
  EXPECT_EQ(data.Read("clash.mode.global"), std::string("\0", 1));
  // This setting was not written, so it reads as false.
  EXPECT_FALSE(data.GetAutoConnect());

  ASSERT_TRUE(data.WriteUint64("n", 258));
  // Eight bytes, lowest first: 258 is 1 * 256 + 2, so the value starts with 02 01 and the rest is
  // zero.
  EXPECT_EQ(data.Read("n"), std::string("\x02\x01\0\0\0\0\0\0", 8));
  EXPECT_EQ(data.ValueUint64("n"), 258u);
  ASSERT_TRUE(data.WriteUint64("max", UINT64_MAX));
  EXPECT_EQ(data.ValueUint64("max"), UINT64_MAX);
  ASSERT_TRUE(data.Write("short", "abc"));
  // Three bytes are too few for a number, so the result is 0 rather than a partial value.
  EXPECT_EQ(data.ValueUint64("short"), 0u);
}

TEST(AppData, FailedWriteCarriesAStack) {
  TempDir dir;
  auto data = AppData(*OpenSqliteDatabase((dir / "state.db").string()));
  // Closing the store first is what makes the next write fail.
  ASSERT_TRUE(data.Shutdown());
  auto status = data.SetAutorun(true);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().StackTrace(), nullptr);
  // Read returns a plain string without an error, so on a closed store it gives the same empty
  // text as for a missing key.
  EXPECT_EQ(data.Read("app.autorun"), "");
}

}  // namespace
}  // namespace varnix::database
