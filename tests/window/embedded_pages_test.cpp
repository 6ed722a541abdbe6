// The page's files give their memory pages back after serving, and keep their bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>
#include <string>

#include "os/program_pages.h"
#include "window/assets.h"

namespace varnix::window {
namespace {

// How many whole pages of `bytes` this process has in memory (/proc/self/pagemap: bit 63 of each
// page's entry).
int PresentPages(std::string_view bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so pages shared with neighbouring data are not
  // counted. With 4096-byte pages, 10000 bytes at address 5000 give begin 2 and end 3, one whole
  // page. A range without a whole page gives 0.
  auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) / page;
  auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) / page;
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  int present = 0;
  for (auto index = begin; index < end; ++index) {
    std::uint64_t entry = 0;
    // The file holds one 8-byte entry per page, in page order. A failed read counts as a page that
    // is not present.
    if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(index * sizeof entry)) ==
        sizeof entry) {
      present += static_cast<int>(entry >> 63);
    }
  }
  ::close(fd);
  return present;
}

std::string_view Largest(Assets files) {
  std::string_view largest;
  for (const auto& file : files) {
    if (file.data.size() > largest.size()) largest = file.data;
  }
  return largest;
}

// Order matters in this sum: "ab" gives 97 * 31 + 98 = 3105 and "ba" gives 3135. Overflow wraps,
// which is harmless for comparing.
std::uint64_t Sum(std::string_view bytes) {
  return std::accumulate(
      bytes.begin(), bytes.end(), std::uint64_t{0},
      [](std::uint64_t sum, char c) { return sum * 31 + static_cast<unsigned char>(c); });
}

TEST(EmbeddedPages, ServedFilesGiveTheirPagesBackAndKeepTheirBytes) {
  auto file = Largest(EmbeddedAssets());
  // More than three pages of data hold at least two whole pages wherever they start.
  ASSERT_GT(file.size(), 3 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  auto before = Sum(file);
  // Also shows that the page map can be read; otherwise the 0 expected below would prove nothing.
  ASSERT_GT(PresentPages(file), 0);
  ReleaseEmbeddedAssetPages();
  EXPECT_EQ(PresentPages(file), 0);
  EXPECT_EQ(Sum(file), before);  // read again from the program file
  EXPECT_GT(PresentPages(file), 0);
}

TEST(EmbeddedPages, MemoryOutsideTheProgramsReadOnlyDataIsLeftAlone) {
  std::string heap(64 * 1024, 'x');
  static char writable[64 * 1024] = {'y'};
  struct Case {
    const char* name;
    const char* begin;
    std::size_t size;
  } cases[] = {{"heap", heap.data(), heap.size()}, {"writable data", writable, sizeof writable}};
  for (const auto& c : cases) {
    // Copied before the call, because dropped heap pages would read back as zeros.
    std::string copy(c.begin, c.size);
    EXPECT_FALSE(os::ReleaseProgramPages(c.begin, c.begin + c.size)) << c.name;
    EXPECT_EQ(std::string(c.begin, c.size), copy) << c.name;
  }
}

}  // namespace
}  // namespace varnix::window
