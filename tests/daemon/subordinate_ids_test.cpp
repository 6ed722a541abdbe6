/*
 * Traces a uid from a subordinate range back to the user the range was given to. One test parses a
 * text of good and bad lines and looks up uids at the edges of the ranges; the other goes through
 * SubordinateIds, whose answers must follow its file as it is written, rewritten and removed. A
 * uid outside the ranges is its own owner.
 */
#include "daemon/subordinate_ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"

namespace varnix::daemon {
namespace {

// Knows a single name. Numeric owners such as 1001 are accepted although this returns nothing for
// them.
std::optional<uid_t> KnownUsers(const std::string& name) {
  if (name == "alice") return 1000;
  return std::nullopt;
}

TEST(SubordinateIds, ReadsRangesByNameOrUidAndSkipsWhatIsNotARange) {
  auto ranges = ParseSubordinateIds(
      "alice:100000:65536\n"
      "1001:165536:65536\n"
      "mallory:231072:65536\n"  // no such user
      "1002:300000\n"           // no count
      "1003:300000:0\n"         // an empty range
      "1004:4294967295:2\n"     // past the last uid
      "1005:-1:10\n"
      "# 1006:400000:10\n"
      "\n"
      "1007:4294967290:6\n",
      KnownUsers);
  // The lines of alice, 1001 and 1007 remain. The last one just fits: 4294967290 + 6 - 1 is
  // 4294967295, the highest uid.
  ASSERT_EQ(ranges.size(), 3u);
  struct Case {
    uid_t uid, owner;
  };
  // Both ends of a range are tried: alice's runs from 100000 to 100000 + 65536 - 1 = 165535, and
  // 165536 already belongs to 1001.
  for (auto [uid, owner] : std::vector<Case>{{100000, 1000},
                                             {165535, 1000},
                                             {165536, 1001},
                                             {231071, 1001},
                                             {231072, 231072},
                                             {300000, 300000},
                                             {4294967295u, 1007},
                                             {99999, 99999},
                                             {0, 0}}) {
    EXPECT_EQ(OwnerOf(uid, ranges), owner) << uid;
  }
}

TEST(SubordinateIds, FollowsTheFileAsItChanges) {
  testing::TempDir dir;
  auto file = dir / "subuid";
  SubordinateIds ids(file);
  EXPECT_EQ(ids.OwnerOf(100000), 100000u);  // no file: no ranges
  auto write = [&](const char* text, int seconds) {
    std::ofstream(file) << text;
    // A later modification time than the last read, however coarse the file system's clock.
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds));
  };
  write("1000:100000:10\n", 1);
  EXPECT_EQ(ids.OwnerOf(100000), 1000u);
  write("1001:100000:10\n", 2);
  EXPECT_EQ(ids.OwnerOf(100000), 1001u);
  std::filesystem::remove(file);
  EXPECT_EQ(ids.OwnerOf(100000), 100000u);
}

}  // namespace
}  // namespace varnix::daemon
