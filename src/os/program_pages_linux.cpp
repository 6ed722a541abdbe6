#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "os/program_pages.h"

namespace varnix::os {
namespace {

struct Range {
  std::uintptr_t begin;
  std::uintptr_t end;
  bool read_only_segment = false;
};

// Whether the range lies in a loaded segment of the program (the first object listed) that is
// never written: not writable, and so also no relocated read-only-after-start data.
int FindSegment(dl_phdr_info* info, size_t, void* data) {
  auto* range = static_cast<Range*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
    std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (range->begin >= start && range->end <= start + header.p_memsz) {
      range->read_only_segment = true;
    }
  }
  return 1;  // the program only
}

}  // namespace

bool ReleaseProgramPages(const void* begin, const void* end) {
  Range range{reinterpret_cast<std::uintptr_t>(begin), reinterpret_cast<std::uintptr_t>(end)};
  if (range.begin >= range.end) return false;
  ::dl_iterate_phdr(&FindSegment, &range);
  if (!range.read_only_segment) return false;
  // Whole pages inside the range only: the neighbours keep theirs.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uintptr_t first = (range.begin + page - 1) & ~(page - 1);
  std::uintptr_t last = range.end & ~(page - 1);
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  return true;
}

}  // namespace varnix::os
